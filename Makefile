# Convenience front end to CMake. `make demo` builds the programs alone and
# runs them on an example; `make test` installs the Debian packages it lacks,
# builds (64-bit, 32-bit, with sanitizers and 32-bit Windows) and runs every
# test, the Windows programs' under Wine, and builds and tries the Debian
# package and the Windows zip; `make bench` builds the benchmarks and runs
# them on large workloads. scripts/install-deps.sh installs what each needs.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
BUILD32 ?= build32
BUILDWIN ?= build-win32
BUILD_ASAN ?= build-asan
BUILD_BENCH ?= build-bench
# The programs alone, without tests or benchmarks: the demo and the package.
BUILD_RELEASE ?= build-release
FUZZ_SECONDS ?= 60
# Each fuzz target's run within `make test`.
CI_FUZZ_SECONDS ?= 20
TEST_FLAGS = -DCMAKE_BUILD_TYPE=Release -DPATCHTOOLS_WERROR=ON

.PHONY: all build build32 build-asan windows windows-zip release demo deb test test64 test32 \
  test-asan test-wine test-deb test-windows-zip fuzz bench install clean format format-check

all: build

# The 64-bit build compiles the benchmarks too (they never run as tests).
build:
	cmake -S . -B $(BUILD) $(TEST_FLAGS) -DPATCHTOOLS_BUILD_BENCHMARKS=ON
	cmake --build $(BUILD) -j $(JOBS)

# Debian-style systems keep 32-bit libraries (zlib) in /usr/lib32, which
# CMake does not search by itself.
# Where this machine's kernel runs no 32-bit x86 programs, they run under
# qemu-i386: the tests, and the 32-bit Windows programs' tests are left out
# (32-bit Wine cannot run either; test-wine64 runs the same cases).
I386_RUNNER := $(shell sh scripts/i386-runner.sh)

build32:
	cmake -S . -B $(BUILD32) $(TEST_FLAGS) -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 \
	  -DCMAKE_LIBRARY_PATH=/usr/lib32 \
	  $(if $(I386_RUNNER),-DCMAKE_CROSSCOMPILING_EMULATOR=$(I386_RUNNER))
	cmake --build $(BUILD32) -j $(JOBS)

# Clang with AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzz
# targets: the whole test suite runs here once more, then every fuzzer.
build-asan:
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPATCHTOOLS_WERROR=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DPATCHTOOLS_SANITIZE=ON -DPATCHTOOLS_BUILD_FUZZERS=ON
	cmake --build $(BUILD_ASAN) -j $(JOBS)

# 32-bit Windows console programs, cross-built with MinGW-w64.
windows:
	cmake -S . -B $(BUILDWIN) $(TEST_FLAGS) \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-i686-w64-mingw32.cmake
	cmake --build $(BUILDWIN) -j $(JOBS)

# $(BUILDWIN)/patchtools-win32.zip: the three .exe files, README.md, LICENSE
# and the manual pages as text.
windows-zip: windows
	cd $(BUILDWIN) && cpack -G ZIP

release:
	cmake -S . -B $(BUILD_RELEASE) -DCMAKE_BUILD_TYPE=Release \
	  -DPATCHTOOLS_BUILD_TESTS=OFF -DPATCHTOOLS_BUILD_BENCHMARKS=OFF
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

demo:
	bash scripts/install-deps.sh --demo
	$(MAKE) release
	sh scripts/demo.sh $(BUILD_RELEASE)

# $(BUILD_RELEASE)/patchtools_VERSION_ARCH.deb: the programs, the manual
# pages, README.md, LICENSE and the Debian copyright file, under /usr.
deb:
	bash scripts/install-deps.sh --deb
	$(MAKE) release
	cd $(BUILD_RELEASE) && cpack -G DEB

test:
	bash scripts/install-deps.sh
	$(MAKE) format-check test64 test32 test-asan test-wine test-deb test-windows-zip \
	  test-cross test-wine64 test-dist

test64: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test32: build32
	ctest --test-dir $(BUILD32) --output-on-failure -j $(JOBS)

test-asan: build-asan
	FUZZ_SECONDS=$(CI_FUZZ_SECONDS) ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS each, JOBS at a time.
fuzz: build-asan
	FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS) -L fuzz

# About 20 minutes; needs 10 GiB free in $$TMPDIR (default /tmp).
# BENCH_FLAGS, e.g. --quick or --only W5,crc, is passed to the harness.
bench:
	bash scripts/install-deps.sh --bench
	cmake -S . -B $(BUILD_BENCH) -DCMAKE_BUILD_TYPE=Release \
	  -DPATCHTOOLS_BUILD_TESTS=OFF -DPATCHTOOLS_BUILD_BENCHMARKS=ON
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	python3 bench/run_bench.py $(BUILD_BENCH) $(BENCH_FLAGS)

# The end-to-end tests against the .exe files, run through Wine.
# The Windows programs' tests one at a time: they share one Wine server, and
# one of them interrupts a program with Ctrl-C.
test-wine: windows
ifeq ($(I386_RUNNER),)
	ctest --test-dir $(BUILDWIN) --output-on-failure --no-tests=error -j 1
else
	@echo "test-wine: skipped: this machine's kernel runs no 32-bit x86 programs, so 32-bit Wine cannot start; the same cases run against the 64-bit Windows programs (test-wine64)"
endif

# Every C++ file as clang-format (.clang-format) writes it: `make format`
# rewrites them, `make format-check` fails on the first that differs.
format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror

# The package unpacked into a scratch root (dpkg-deb -x): its contents and
# fields, then the demo against the programs it installs.
test-deb: deb
	python3 scripts/test_packages.py deb $(BUILD_RELEASE)

# The zip's contents: the programs, README.md, LICENSE, the pages as text.
test-windows-zip: windows-zip
	python3 scripts/test_packages.py zip $(BUILDWIN)/patchtools-win32.zip

# The programs, the manual pages and the documents under PREFIX.
install: release
	cmake --install $(BUILD_RELEASE) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(BUILD32) $(BUILD_ASAN) $(BUILDWIN) $(BUILD_BENCH) $(BUILD_RELEASE) \
	  build-s390x build-armhf build-aarch64 $(BUILDWIN64) build-dist-* $(DIST)

# Beyond x86. Cross builds for s390x (64-bit, big-endian), armhf (32-bit ARM)
# and aarch64, with clang and Debian's cross libraries, statically linked;
# their unit and end-to-end tests run under qemu-user, each also against this
# machine's programs in $(BUILD).
CROSS_TRIPLET_s390x = s390x-linux-gnu
CROSS_TRIPLET_armhf = arm-linux-gnueabihf
CROSS_TRIPLET_aarch64 = aarch64-linux-gnu
BUILDWIN64 ?= build-win64
DIST ?= dist

.PHONY: build-s390x build-armhf build-aarch64 test-s390x test-armhf test-aarch64 \
  test-armhf-without-neon test-cross windows64 windows64-zip test-wine64 dist test-dist

build-s390x build-armhf build-aarch64: build-%: build
	cmake -S . -B build-$* $(TEST_FLAGS) \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-$(CROSS_TRIPLET_$*).cmake \
	  -DPATCHTOOLS_HOST_BIN=$(CURDIR)/$(BUILD)
	cmake --build build-$* -j $(JOBS)

test-s390x test-armhf test-aarch64: test-%: build-%
	ctest --test-dir build-$* --output-on-failure --no-tests=error -j $(JOBS)

# The armhf unit tests once more on an ARMv7 CPU without NEON (Cortex-R5F):
# the start-up checks choose the portable paths.
test-armhf-without-neon: build-armhf
	QEMU_CPU=cortex-r5f ctest --test-dir build-armhf --output-on-failure \
	  --no-tests=error -j $(JOBS) -E '^e2e_'

test-cross: test-s390x test-armhf test-armhf-without-neon test-aarch64

# 64-bit Windows programs beside the 32-bit ones (which stay the main
# Windows deliverable), tested under 64-bit Wine.
windows64:
	cmake -S . -B $(BUILDWIN64) $(TEST_FLAGS) \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-x86_64-w64-mingw32.cmake
	cmake --build $(BUILDWIN64) -j $(JOBS)

# $(BUILDWIN64)/patchtools-win64.zip
windows64-zip: windows64
	cd $(BUILDWIN64) && cpack -G ZIP

test-wine64: windows64
	ctest --test-dir $(BUILDWIN64) --output-on-failure --no-tests=error -j 1

# Release archives in $(DIST)/: static Linux programs for x86-64, i686, armhf
# and aarch64 as patchtools-VERSION-linux-ARCH.tar.gz, the Windows zips and
# SHA256SUMS. The ARM programs are those of the tested cross builds.
dist: build-armhf build-aarch64 windows-zip windows64-zip
	JOBS=$(JOBS) sh scripts/dist.sh $(DIST)

# The demo with each archive's programs, under qemu-user where this machine
# cannot run them itself.
test-dist: dist
	sh scripts/dist_demo.sh $(DIST)
