# Two entry points: `make run` builds and starts the app, `make test` builds and runs every test.
# `make fuzz` runs the fuzz harness over every target for FUZZ_SECONDS each, three at a time.
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 120

.PHONY: deps configure build run test bench fuzz clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMOR_FUZZ_JOBS=$(JOBS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only the app target: a first start compiles no tests or benchmarks.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target pelmor
	$(BUILD)/src/app/pelmor $(ARGS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	$(BUILD)/bench/pelmor_bench

fuzz: configure
	@cmake --build $(BUILD) --target pelmor_fuzz_harness
	scripts/fuzz --build $(BUILD)-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz
