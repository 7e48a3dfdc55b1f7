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

# No "Entering directory" chatter from the make that CMake runs underneath.
MAKEFLAGS += --no-print-directory

SAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1 \
          UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: all deps deps-test deps-bench build build-asan build-win32 install-win32 test test-linux test-asan test-win32 \
        test-linux-run test-asan-run test-win32-run test-summary fuzz bench install install-win32 run clean

all: build

# Each task installs what it needs: building needs the compilers and
# libraries, the tests add Wine and the cross toolchain, the benchmarks
# the peer servers and load tools.
deps:
	@scripts/install-deps --build

deps-test:
	@scripts/install-deps --test

deps-bench:
	@scripts/install-deps --bench

# Configuration is quiet unless it warns or fails.
CONFIGURE = $(CMAKE) --log-level=WARNING

build: deps
	@$(CONFIGURE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	@$(CMAKE) --build build -j $(JOBS)

build-asan: deps
	@$(CONFIGURE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVANTOREL_SANITIZE=ON
	@$(CMAKE) --build build-asan -j $(JOBS)

build-win32: deps-test
	@$(CONFIGURE) -S . -B build-win32 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mingw32.cmake
	@$(CMAKE) --build build-win32 -j $(JOBS)
	@scripts/wine-run --prepare $(CURDIR)/build-win32

# All three suites run even when one fails; the last line counts the cases
# of each (scripts/test-summary).  On Linux every case is a CTest test; under
# Wine every executable is one, so the cases are read from GoogleTest's own
# reports.
WIN32_RESULTS = $(CURDIR)/build-win32/gtest-results

test: deps-test build build-asan build-win32
	@status=0; \
	$(MAKE) test-linux-run || status=1; \
	$(MAKE) test-asan-run || status=1; \
	$(MAKE) test-win32-run || status=1; \
	scripts/test-summary build build-asan build-win32 || status=1; \
	exit $$status

test-linux: deps-test build
	@$(MAKE) test-linux-run

test-asan: deps-test build-asan
	@$(MAKE) test-asan-run

test-win32: build-win32
	@$(MAKE) test-win32-run

test-linux-run:
	@cd build && $(CTEST) $(CTEST_FLAGS) --output-junit ctest-results.xml

test-asan-run:
	@cd build-asan && $(SAN_ENV) $(CTEST) $(CTEST_FLAGS) --output-junit ctest-results.xml

# Wine's drive Z: is the root of the Linux file system; the Windows
# programs need the report directory in their own form.
test-win32-run:
	@rm -rf $(WIN32_RESULTS)
	@cd build-win32 && GTEST_OUTPUT='xml:Z:$(subst /,\,$(WIN32_RESULTS))\' \
	    $(CTEST) $(CTEST_FLAGS) --output-junit ctest-results.xml

test-summary:
	@scripts/test-summary build build-asan build-win32

# libFuzzer targets (fuzz/) under AddressSanitizer and UBSan, built with
# clang in build-fuzz/; each runs FUZZ_MINUTES minutes (scripts/run-fuzz).
FUZZ_MINUTES ?= 3

fuzz: deps-test
	@CC=clang CXX=clang++ $(CONFIGURE) -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug \
	    -DVANTOREL_SANITIZE=ON -DVANTOREL_FUZZ=ON -DVANTOREL_TESTS=OFF
	@$(CMAKE) --build build-fuzz -j $(JOBS)
	@$(SAN_ENV) scripts/run-fuzz build-fuzz $(FUZZ_MINUTES)

bench: deps-bench
	@$(CONFIGURE) -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVANTOREL_BENCH=ON -DVANTOREL_TESTS=OFF
	@$(CMAKE) --build build-bench -j $(JOBS)
	@scripts/run-benchmarks build-bench

# The executable and its configuration name installed paths (the default
# configuration, the site, the unit): the build is configured for PREFIX.
install: deps
	@$(CONFIGURE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	@$(CMAKE) --build build -j $(JOBS)
	$(CMAKE) --install build --prefix $(PREFIX)

# The Windows installed tree: one folder (programs and DLLs, plugins\,
# conf\, www\, logs\) whose default configuration names its paths
# relative to it, and a zip of it beside it.
WIN32_PREFIX ?= $(CURDIR)/build-win32/install/vantorel

install-win32: build-win32
	$(CMAKE) --install build-win32 --prefix $(WIN32_PREFIX)
	@cd $(dir $(WIN32_PREFIX)) && $(CMAKE) -E tar cf $(notdir $(WIN32_PREFIX)).zip --format=zip $(notdir $(WIN32_PREFIX))
	@echo "$(WIN32_PREFIX).zip"

# Only what the server needs is built here; the tests are make test's.
run: deps
	@$(CONFIGURE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	@$(CMAKE) --build build -j $(JOBS) --target vantorel_runtime
	@scripts/run build

clean:
	rm -rf build build-asan build-win32 build-bench build-fuzz
