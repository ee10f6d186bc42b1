# Two commands on a fresh Debian machine: `make run` and `make test`.
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=

.PHONY: run build test bench deps clean

deps:
	@./scripts/install-deps

build/release/.configured: deps
	@cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@touch $@

build: deps build/release/.configured
	@cmake --build build/release -j $(JOBS)

run: build
	@if [ -x build/release/src/korvel ]; then \
		build/release/src/korvel; \
	else \
		echo "korvel: the explorer is not built yet; the device access core was built in build/release"; \
	fi

build/test/.configured: deps
	@cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@touch $@

test: deps build/test/.configured
	@cmake --build build/test -j $(JOBS)
	@cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	@cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF -DKORVEL_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf build
