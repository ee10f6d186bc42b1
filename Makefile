# Two commands on a fresh Debian machine: `make run` and `make test`.
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=

.PHONY: run build test tsan bench deps clean

deps:
	@./scripts/install-deps

build: deps
	@cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/release -j $(JOBS)

run: build
	@build/release/src/korvel

test: deps
	@cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/test -j $(JOBS)
	@cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 600

# The extension's request client and change tracker, and the platform pieces
# they run on, under ThreadSanitizer (which cannot share a build with ASan).
TSAN_TESTS = Rpc*:Tracker*:TaskPool*:Timer*:AtomicWrite*:Progress*
tsan: deps
	@cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DKORVEL_TSAN=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target test_finder
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/test_finder --gtest_brief=1 --gtest_filter='$(TSAN_TESTS)'

bench: deps
	@cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF -DKORVEL_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf build
