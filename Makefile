# Convenience front end to CMake. `make demo` builds and runs the programs on
# an example; `make test` builds (64-bit, 32-bit, with sanitizers and 32-bit
# Windows) and runs every test, the Windows programs' under Wine; `make bench`
# builds the benchmarks and runs them on large workloads.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
BUILD32 ?= build32
BUILDWIN ?= build-win32
BUILD_ASAN ?= build-asan
BUILD_BENCH ?= build-bench
FUZZ_SECONDS ?= 60
# Each fuzz target's run within `make test`.
CI_FUZZ_SECONDS ?= 20
TEST_FLAGS = -DCMAKE_BUILD_TYPE=Release -DPATCHTOOLS_WERROR=ON

.PHONY: all build build32 build-asan windows windows-zip demo test test64 test32 test-asan test-wine fuzz bench install clean

all: build

# The 64-bit build compiles the benchmarks too (they never run as tests).
build:
	cmake -S . -B $(BUILD) $(TEST_FLAGS) -DPATCHTOOLS_BUILD_BENCHMARKS=ON
	cmake --build $(BUILD) -j $(JOBS)

# Debian-style systems keep 32-bit libraries (zlib) in /usr/lib32, which
# CMake does not search by itself.
build32:
	cmake -S . -B $(BUILD32) $(TEST_FLAGS) -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 \
	  -DCMAKE_LIBRARY_PATH=/usr/lib32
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

# $(BUILDWIN)/patchtools-win32.zip: the three .exe files and README.md.
windows-zip: windows
	cd $(BUILDWIN) && cpack -G ZIP

demo: build
	sh scripts/demo.sh $(BUILD)

test: test64 test32 test-asan test-wine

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
# BENCH_FLAGS, e.g. --quick, is passed to the harness.
bench:
	cmake -S . -B $(BUILD_BENCH) -DCMAKE_BUILD_TYPE=Release \
	  -DPATCHTOOLS_BUILD_TESTS=OFF -DPATCHTOOLS_BUILD_BENCHMARKS=ON
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	python3 bench/run_bench.py $(BUILD_BENCH) $(BENCH_FLAGS)

# The end-to-end tests against the .exe files, run through Wine.
test-wine: windows
	ctest --test-dir $(BUILDWIN) --output-on-failure --no-tests=error -j $(JOBS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(BUILD32) $(BUILD_ASAN) $(BUILDWIN) $(BUILD_BENCH)
