#!/usr/bin/env bash
# install-deps.sh [--demo | --deb | --bench | --web]: installs the Debian packages
# that the build needs and the machine lacks, with apt-get as root or through
# sudo. Without a switch: everything `make test` needs; --demo: what
# `make demo` needs (the programs alone); --deb: what `make deb` needs
# besides; --bench: what `make bench` needs (the benchmark's peers); --web:
# what `make web` needs (the core for WebAssembly and the site).
# Exits 0 when nothing is missing or all of it was installed; otherwise 1,
# naming the missing packages.
set -euo pipefail
cd "$(dirname "$0")/.."

# Build-Depends of debian/control, read here so that the package's build and
# this list cannot drift apart: the first of each set of alternatives,
# without its version, architecture or profile restrictions;
# debhelper-compat is provided by debhelper.
build_depends() {
  sed -n '/^Build-Depends:/,/^[^ ]/{s/^Build-Depends://;/^[^ ]/d;p}' debian/control |
    tr ',' '\n' | sed -e 's/|.*//' -e 's/([^)]*)//g' -e 's/\[[^]]*\]//g' -e 's/<[^>]*>//g' \
      -e 's/[[:space:]]//g' -e 's/^debhelper-compat$/debhelper/' | grep -v '^$'
}
mapfile -t build_packages < <(build_depends)

demo_packages=(cmake make g++)
deb_packages=(
  dpkg-dev "${build_packages[@]}"
  lintian devscripts            # test-deb: lintian, hardening-check
)
bench_packages=(
  libbenchmark-dev time
  libisal-dev                   # the CRC-32 benchmark's side-by-side peer
  xdelta3 zstd bsdiff           # the peers of the workloads
)
web_packages=(
  clang lld                     # the core for wasm32
  wasi-libc libc++-14-dev-wasm32 libc++abi-14-dev-wasm32 libclang-rt-14-dev-wasm32
  binaryen                      # wasm-opt --asyncify: the module's waiting imports
  nodejs                        # the module's tests
)
test_packages=(
  "${web_packages[@]}"
  # 32-bit build; gcc-multilib brings the /usr/include/asm link that -m32
  # needs. (The cross builds use clang, so the multilib packages' conflict
  # with Debian's gcc cross compilers does not matter here.)
  gcc-multilib g++-12-multilib
  googletest libgtest-dev       # GoogleTest sources, built per word size
  zlib1g-dev lib32z1-dev        # independent CRC-32 in the tests
  libbenchmark-dev              # the benchmarks are built, not run
  python3 diffutils util-linux e2fsprogs  # end-to-end tests: cmp, setpriv, chattr, mke2fs
  acl strace                    # setfacl/getfacl; the flushes, system calls and write offsets a run makes
  mount                         # losetup and mount, for the block-device and mounted-image tests
  clang libclang-rt-14-dev      # sanitizer build and libFuzzer targets
  g++-mingw-w64-i686-win32      # 32-bit Windows build
  wine wine32:i386              # its end-to-end tests
  mandoc                        # manual pages: lint, text for the Windows zip
  clang-format git              # make format-check
  abigail-tools                 # the library's ABI against abi/ (abidw, abidiff)
  python3-pytest pkg-config     # the Python module's tests; make install's .pc file, tried
  python3-venv python3-setuptools python3-wheel  # pip install of the module into a venv, tried
  unzip                         # the Windows zips, tried
  # Cross builds, with clang: Debian's gcc cross compilers conflict with the
  # multilib packages of the 32-bit build.
  binutils-s390x-linux-gnu binutils-arm-linux-gnueabihf binutils-aarch64-linux-gnu
  libc6-dev-s390x-cross libc6-dev-armhf-cross libc6-dev-arm64-cross
  libstdc++-12-dev-s390x-cross libstdc++-12-dev-armhf-cross libstdc++-12-dev-arm64-cross
  qemu-user                     # their tests, and i686 where the kernel cannot run it
  g++-mingw-w64-x86-64-win32    # 64-bit Windows build
  wine64                        # its end-to-end tests
  # The device applier on a Cortex-M3: bare-metal compiler, and the machine
  # its test runs on.
  gcc-arm-none-eabi libnewlib-arm-none-eabi qemu-system-arm
  chromium chromium-driver python3-selenium  # the web page, end to end in a headless browser
)

case "${1:-}" in
  --demo) packages=("${demo_packages[@]}") ;;
  --deb) packages=("${demo_packages[@]}" "${deb_packages[@]}") ;;
  --bench) packages=("${demo_packages[@]}" "${bench_packages[@]}") ;;
  --web) packages=("${web_packages[@]}") ;;
  "") packages=("${demo_packages[@]}" "${deb_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: $0 [--demo | --deb | --bench | --web]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

cannot_install() {
  echo "install-deps.sh: missing Debian packages: ${missing[*]}" >&2
  echo "install-deps.sh: $1; as root, run:" >&2
  case " ${missing[*]} " in *:i386\ *) echo "  dpkg --add-architecture i386" >&2 ;; esac
  echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
}

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  cannot_install "not root, and sudo is not installed"
fi
command -v apt-get >/dev/null 2>&1 || cannot_install "apt-get is not available"

echo "install-deps.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
case " ${missing[*]} " in
  *:i386\ *) "${as_root[@]}" dpkg --add-architecture i386 || cannot_install "dpkg failed" ;;
esac
"${as_root[@]}" apt-get update -qq || cannot_install "apt-get update failed"
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
  cannot_install "apt-get install failed"
