# Convenience front end to CMake. Each build is a preset of
# CMakePresets.json (`cmake --list-presets`), so an IDE or a plain
# `cmake --preset NAME` gets the same configurations; the targets here are
# thin calls of them. `make demo` builds the programs alone and runs them on
# an example; `make test` installs the Debian packages it lacks, builds
# (64-bit, 32-bit, with sanitizers, Windows, other CPUs) and runs every
# test, the Windows programs' under Wine, and builds and tries the Debian
# package (dpkg-buildpackage, lintian), make install and uninstall, the
# Windows zips and the release archives; `make bench` builds the benchmarks
# and runs them on large workloads. scripts/install-deps.sh installs what
# each needs.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The build folders, as CMakePresets.json names them.
BUILD := build
BUILD32 := build32
BUILDWIN := build-win32
BUILDWIN64 := build-win64
BUILD_ASAN := build-asan
BUILD_TSAN := build-tsan
BUILD_BENCH := build-bench
# The programs alone, without tests or benchmarks: the demo and make install.
BUILD_RELEASE := build-release
# The core as WebAssembly, the module and the page: $(BUILD_WEB)/site/.
BUILD_WEB := build-web
BUILD_DEB ?= build-deb
FUZZ_SECONDS ?= 60
# Each fuzz target's run within `make test`.
CI_FUZZ_SECONDS ?= 20
# configure PRESET [EXTRA CMAKE ARGUMENTS] and build PRESET
configure_and_build = cmake --preset $(1) $(2) && cmake --build --preset $(1) -j $(JOBS)

.PHONY: all build build32 build-asan windows windows-zip release demo deb test test64 uninstall test-install test32 \
  test-asan test-tsan test-wine test-deb test-windows-zip fuzz bench install clean format format-check \
  abi-baseline test-mcu web test-web test-browser web-screenshot bench-web bench-in-place

all: build

# The 64-bit build compiles the benchmarks too (they never run as tests).
build:
	$(call configure_and_build,tests64)

# Debian-style systems keep 32-bit libraries (zlib) in /usr/lib32, which
# CMake does not search by itself.
# Where this machine's kernel runs no 32-bit x86 programs, they run under
# qemu-i386: the tests, and the 32-bit Windows programs' tests are left out
# (32-bit Wine cannot run either; test-wine64 runs the same cases).
I386_RUNNER := $(shell sh scripts/i386-runner.sh)

build32:
	$(call configure_and_build,tests32,$(if $(I386_RUNNER),-DCMAKE_CROSSCOMPILING_EMULATOR=$(I386_RUNNER)))

# Clang with AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzz
# targets: the whole test suite runs here once more, then every fuzzer.
build-asan:
	$(call configure_and_build,asan)

# 32-bit Windows console programs, cross-built with MinGW-w64.
windows:
	$(call configure_and_build,windows32)

# $(BUILDWIN)/patchtools-win32.zip: the three .exe files, README.md, LICENSE
# and the manual pages as text.
windows-zip: windows
	cd $(BUILDWIN) && cpack -G ZIP

release:
	$(call configure_and_build,release)

demo:
	bash scripts/install-deps.sh --demo
	$(MAKE) release
	sh scripts/demo.sh $(BUILD_RELEASE)

# $(BUILD_DEB)/patchtools_VERSION_ARCH.deb, built from debian/ by
# dpkg-buildpackage: the programs, the manual pages, README.md and the
# Debian copyright file, under /usr; beside it libpatchtools0,
# libpatchtools-dev and python3-patchtools.
deb:
	bash scripts/install-deps.sh --deb
	JOBS=$(JOBS) sh scripts/deb.sh $(BUILD_DEB)

test:
	bash scripts/install-deps.sh
	$(MAKE) format-check test64 test32 test-asan test-tsan test-wine test-deb test-install \
	  test-windows-zip test-cross test-wine64 test-dist test-mcu test-web test-browser

test64: build
	ctest --preset tests64 -j $(JOBS)

test32: build32
	ctest --preset tests32 -j $(JOBS)

test-asan: build-asan
	FUZZ_SECONDS=$(CI_FUZZ_SECONDS) ctest --preset asan -j $(JOBS)

# The library's appliers in two threads at once, under ThreadSanitizer:
# only that test is built.
test-tsan:
	$(call configure_and_build,tsan)
	ctest --preset tsan

# Every fuzz target for FUZZ_SECONDS each, JOBS at a time.
fuzz: build-asan
	FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --preset fuzz -j $(JOBS)

# About 25 minutes; needs 18 GiB free in $$TMPDIR (default /tmp). W6 is
# skipped where that file system keeps no holes.
# BENCH_FLAGS, e.g. --quick or --only W5,crc, is passed to the harness.
bench:
	bash scripts/install-deps.sh --bench
	$(call configure_and_build,bench)
	python3 bench/run_bench.py $(BUILD_BENCH) $(BENCH_FLAGS)

# $(BUILD_WEB)/site/: patchtools.wasm (lib/ built for wasm32 with clang,
# lld and wasi-libc, and web/wasm/exports.cc), and every file directly
# under web/ (the module patchtools.js, the page): static files, to be
# served as they are. web/package.json only tells Node 18 that
# patchtools.js is an ES module; browsers never ask for it.
web:
	bash scripts/install-deps.sh --web
	sh scripts/web.sh $(BUILD_WEB)

# The module under Node against the programs in $(BUILD) on the same files.
test-web: web build
	PATCHTOOLS_BUILD=$(CURDIR)/$(BUILD) PATCHTOOLS_SITE=$(CURDIR)/$(BUILD_WEB)/site \
	  node --test tests/web/test_module.mjs

# The page in headless Chromium, through its own controls, one browser for
# every case: results compared with the target and with what the programs in
# $(BUILD) make of them, refusals, a 1 GiB base in little memory (1 GiB in
# $$TMPDIR). Debian's python3: Selenium is its package (python3-selenium).
BROWSER_TEST = cd tests/e2e && PATCHTOOLS_BIN=$(CURDIR)/$(BUILD) PATCHTOOLS_SITE=$(CURDIR)/$(BUILD_WEB)/site \
  PATCHTOOLS_SCREENSHOT=$(SCREENSHOT) /usr/bin/python3 -m unittest -v test_web_page
test-browser: web build
	$(BROWSER_TEST)

# docs/web-page.png, the README's picture of the page: taken by the same
# test, after a patch was applied.
web-screenshot: SCREENSHOT = $(CURDIR)/docs/web-page.png
web-screenshot: web build
	$(BROWSER_TEST) -k applied_to_a_picked_base

# What changing a file in place costs in Chromium, against writing it anew
# (docs/web.md): 1 GiB in the browser's profile under $$TMPDIR.
bench-in-place:
	bash scripts/install-deps.sh
	/usr/bin/python3 bench/web_in_place.py --mib 1024

# The module under Node beside patchapply and patchmake on W1's kind of
# pair at 256 MiB (bench/web_bench.py): a few minutes, 1 GiB in $$TMPDIR.
bench-web: web
	bash scripts/install-deps.sh --bench
	$(call configure_and_build,bench)
	python3 bench/web_bench.py $(BUILD_BENCH) $(BUILD_WEB)/site $(BENCH_FLAGS)

# The end-to-end tests against the .exe files, run through Wine.
# The Windows programs' tests one at a time: they share one Wine server, and
# one of them interrupts a program with Ctrl-C.
test-wine: windows
ifeq ($(I386_RUNNER),)
	ctest --preset windows32
else
	@echo "test-wine: skipped: this machine's kernel runs no 32-bit x86 programs, so 32-bit Wine cannot start; the same cases run against the 64-bit Windows programs (test-wine64)"
endif

# Every C++ file as clang-format (.clang-format) writes it: `make format`
# rewrites them, `make format-check` fails on the first that differs.
format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror

# lintian --pedantic on the packages (no error, warning or pedantic tag but
# those overridden in debian/), hardening-check on the programs and the
# library, the library's packages and the Python module tried, then the
# package unpacked into a scratch root (dpkg-deb -x): its contents and
# fields, and the demo against the programs it installs.
test-deb: deb
	lintian --pedantic --fail-on error,warning,pedantic --tag-display-limit 0 \
	  $(BUILD_DEB)/patchtools_*.changes
	python3 scripts/test_packages.py deb $(BUILD_DEB)

# The zip's contents: the programs, README.md, LICENSE, the pages as text.
test-windows-zip: windows-zip
	python3 scripts/test_packages.py zip $(BUILDWIN)/patchtools-win32.zip

# The programs, the manual pages, the bash completion and the documents
# under PREFIX; DESTDIR, if set, is put before every path (a staging root
# for packaging). `make uninstall` (with the same DESTDIR) removes exactly
# the files that the last `make install` put, as listed in
# $(BUILD_RELEASE)/install_manifest.txt, and the documents' folder.
DESTDIR ?=
install: release
	DESTDIR=$(DESTDIR) cmake --install $(BUILD_RELEASE) --prefix $(PREFIX)

uninstall:
	DESTDIR=$(DESTDIR) sh scripts/uninstall.sh $(BUILD_RELEASE)/install_manifest.txt

# The device applier (lib/device/) built for a Cortex-M3 without C library or
# heap, and its test run under qemu-system-arm; prints the code sizes.
test-mcu:
	sh scripts/test-mcu.sh build-mcu

# abi/libpatchtools.so.0*.abi, the ABI baselines that the tests compare the
# library with (scripts/check_abi.sh), one for each CPU's build (x86-64
# without a suffix): only the library is built in each, and only when the
# ABI changes on purpose (docs/internals.md).
ABI_BUILDS := tests64:$(BUILD): tests32:$(BUILD32):.i386 s390x:build-s390x:.s390x \
  armhf:build-armhf:.armhf aarch64:build-aarch64:.aarch64
abi-baseline:
	bash scripts/install-deps.sh
	set -e; for entry in $(ABI_BUILDS); do \
	  preset=$${entry%%:*}; rest=$${entry#*:}; folder=$${rest%%:*}; \
	  extra=; [ $$preset != tests32 ] || extra="$(if $(I386_RUNNER),-DCMAKE_CROSSCOMPILING_EMULATOR=$(I386_RUNNER))"; \
	  cmake --preset $$preset $$extra >/dev/null; \
	  cmake --build --preset $$preset -j $(JOBS) --target patchtools; \
	  abidw --no-corpus-path --no-comp-dir-path --no-show-locs \
	    --out-file abi/libpatchtools.so.0$${rest#*:}.abi $$folder/libpatchtools.so.0; \
	  sed -i "s|path='$(CURDIR)/|path='|" abi/libpatchtools.so.0$${rest#*:}.abi; \
	done

# make install into a scratch DESTDIR: exactly the expected files; then make
# uninstall leaves no file there.
test-install:
	sh scripts/test_install.sh

clean:
	rm -rf $(BUILD) $(BUILD32) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILDWIN) $(BUILD_BENCH) $(BUILD_RELEASE) $(BUILD_DEB) $(BUILD_WEB) \
	  build-s390x build-armhf build-aarch64 build-mcu $(BUILDWIN64) build-dist-* $(DIST)

# Beyond x86. Cross builds for s390x (64-bit, big-endian), armhf (32-bit ARM)
# and aarch64, with clang and Debian's cross libraries, statically linked;
# their unit and end-to-end tests run under qemu-user, each also against this
# machine's programs in $(BUILD).
DIST ?= dist

.PHONY: build-s390x build-armhf build-aarch64 test-s390x test-armhf test-aarch64 \
  test-armhf-without-neon test-cross windows64 windows64-zip test-wine64 dist test-dist

build-s390x build-armhf build-aarch64: build-%: build
	$(call configure_and_build,$*)

test-s390x test-armhf test-aarch64: test-%: build-%
	ctest --preset $* -j $(JOBS)

# The armhf unit tests once more on an ARMv7 CPU without NEON (Cortex-R5F):
# the start-up checks choose the portable paths.
test-armhf-without-neon: build-armhf
	ctest --preset armhf-without-neon -j $(JOBS)

test-cross: test-s390x test-armhf test-armhf-without-neon test-aarch64

# 64-bit Windows programs beside the 32-bit ones (which stay the main
# Windows deliverable), tested under 64-bit Wine.
windows64:
	$(call configure_and_build,windows64)

# $(BUILDWIN64)/patchtools-win64.zip
windows64-zip: windows64
	cd $(BUILDWIN64) && cpack -G ZIP

test-wine64: windows64
	ctest --preset windows64

# Release archives in $(DIST)/: static Linux programs for x86-64, i686, armhf
# and aarch64 as patchtools-VERSION-linux-ARCH.tar.gz, built with Debian's
# hardening flags (dpkg-buildflags), the Windows zips, the static site as
# patchtools-VERSION-web.tar.gz and SHA256SUMS.
dist: windows-zip windows64-zip web
	JOBS=$(JOBS) sh scripts/dist.sh $(DIST)

# The demo with each archive's programs, under qemu-user where this machine
# cannot run them itself.
test-dist: dist
	sh scripts/dist_demo.sh $(DIST)
