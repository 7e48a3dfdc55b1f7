# Front door of the build.  CMake does the work; build trees:
#   build/        normal build (RelWithDebInfo)
#   build-asan/   AddressSanitizer + UndefinedBehaviorSanitizer, errors fatal
#   build-win32/  32-bit Windows cross-build, tests run under Wine
#   build-bench/  Release build of the benchmarks

JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
CMAKE  ?= cmake
CTEST  ?= ctest
CTEST_FLAGS ?= --output-on-failure -j $(JOBS) --timeout 300

SAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1 \
          UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: all deps build build-asan build-win32 test test-linux test-asan test-win32 bench install run clean

all: build

deps:
	@scripts/install-deps

build: deps
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(CMAKE) --build build -j $(JOBS)

build-asan: deps
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVANTOREL_SANITIZE=ON
	$(CMAKE) --build build-asan -j $(JOBS)

build-win32: deps
	$(CMAKE) -S . -B build-win32 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mingw32.cmake
	$(CMAKE) --build build-win32 -j $(JOBS)
	@scripts/wine-run --prepare $(CURDIR)/build-win32

test: test-linux test-asan test-win32
	@echo "all test suites passed (Linux, Linux sanitizers, Windows under Wine)"

test-linux: build
	cd build && $(CTEST) $(CTEST_FLAGS)

test-asan: build-asan
	cd build-asan && $(SAN_ENV) $(CTEST) $(CTEST_FLAGS)

test-win32: build-win32
	cd build-win32 && $(CTEST) $(CTEST_FLAGS)

bench: deps
	$(CMAKE) -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVANTOREL_BENCH=ON -DVANTOREL_TESTS=OFF
	$(CMAKE) --build build-bench -j $(JOBS)
	@scripts/run-benchmarks build-bench

install: build
	$(CMAKE) --install build --prefix $(PREFIX)

run: build
	@scripts/run build

clean:
	rm -rf build build-asan build-win32 build-bench
