# Two commands on a fresh Debian machine: `make run` and `make test`.
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=

FUZZ_SECONDS ?= 60

# Ninja where it is installed (scripts/install-deps installs it): it starts
# any file whose inputs are ready, where make waits for each library before
# the next. A folder keeps the generator it was made with.
generator = $(if $(wildcard $(1)/CMakeCache.txt),,$(if $(shell command -v ninja),-G Ninja))
# clang for the sanitizer trees of `make test` and `make fuzz`: it compiles
# this code about twice as fast as g++ (the TSan tree stays with g++, so CI
# still builds every product file with both).
CLANG = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

# The sanitizer trees build with CMAKE_UNITY_BUILD: each library and test
# program compiles eight of its files at a time, as one, so the headers they
# share are parsed once per batch (about half the CPU time of a build). A
# program whose files would clash in their own names compiles them one by one
# (tests/CMakeLists.txt). What it costs: a file that misses an include a
# neighbour in its batch makes still compiles in these trees; `make run`'s
# tree, which compiles each file alone, is where that shows.
UNITY = -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8
# FUZZ_IN_TEST=1: the tests' tree also builds the fuzz targets, from the
# libraries the tests link, which then carry the fuzzer's coverage (more to
# compile, and the tests that run through them slower, but far less than a
# tree of its own). CI's short fuzz runs use these; `make fuzz` keeps its
# optimised tree for long runs.
FUZZ_IN_TEST ?=

.PHONY: run build test test-build test-run tsan tsan-build tsan-run bench fuzz format-check deps clean

deps:
	@./scripts/install-deps

build: deps
	@cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/release -j $(JOBS)

run: build
	@build/release/src/korvel

test: test-build
	@$(MAKE) test-run

test-build: deps
	@cmake -S . -B build/asan $(call generator,build/asan) -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON \
		-DKORVEL_FUZZ=$(if $(FUZZ_IN_TEST),ON,OFF) $(CLANG) $(UNITY) $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/asan -j $(JOBS) $(if $(FUZZ_IN_TEST),--target all fuzz_all)

test-run:
	@cd build/asan && ctest --output-on-failure -j $(JOBS) --timeout 600

# Under ThreadSanitizer (which cannot share a build with ASan): the
# extension's request client, change tracker, enumerators and the platform
# pieces they run on, and the extension end to end on real threads (scripted
# host, threaded fake agent, ADB and MTP backends); the whole MTP driver on
# the simulated phone (its downloads write behind on a thread of their own,
# its event listener and change watcher run beside the transfers); the
# explorer with its workers, change watcher and window, and its file
# operations. The suppressions (testing/tsan) reach the programs the tests
# start through the environment.
TSAN_TESTS = Rpc*:Tracker*:TaskPool*:Timer*:AtomicWrite*:Progress*:EnumeratorThreads*
TSAN_RUN = KORVEL_BINARY_DIR=$(CURDIR)/build/tsan \
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/testing/tsan/suppressions.txt"
tsan: tsan-build
	@$(MAKE) tsan-run

tsan-build: deps
	@cmake -S . -B build/tsan $(call generator,build/tsan) -DCMAKE_BUILD_TYPE=Debug -DKORVEL_TSAN=ON \
		$(UNITY) $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target test_finder test_finder_live test_mtp test_explorer \
		test_explorer_files

tsan-run:
	@$(TSAN_RUN) build/tsan/tests/test_finder --gtest_brief=1 --gtest_filter='$(TSAN_TESTS)'
	@$(TSAN_RUN) build/tsan/tests/test_finder_live --gtest_brief=1
	@$(TSAN_RUN) build/tsan/tests/test_mtp --gtest_brief=1
	@$(TSAN_RUN) build/tsan/tests/test_explorer --gtest_brief=1
	@$(TSAN_RUN) build/tsan/tests/test_explorer_files --gtest_brief=1

bench: deps
	@cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF -DKORVEL_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done; true

# Each fuzz target runs FUZZ_SECONDS from its checked-in seeds (fuzz/corpus);
# what it finds stays in build/fuzz/corpus for the next run. The tree is
# optimised, for many more inputs a second than the tests' tree gives.
fuzz: deps
	@cmake -S . -B build/fuzz $(call generator,build/fuzz) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CLANG) \
		-DKORVEL_FUZZ=ON -DKORVEL_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target fuzz_all
	@./scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

# The changed C and C++ files, as clang-format writes them (scripts/format-check
# says which base it compares with).
format-check: deps
	@./scripts/format-check

clean:
	rm -rf build
