# Two entry points: `make run` builds and starts the app, `make test` builds and runs every test
# (and the AddressSanitizer run of the window tests, `make test-asan`).
# `make fuzz` runs the fuzz harness over every target for FUZZ_SECONDS each, three at a time.
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 120

.PHONY: deps configure build run test test-asan bench fuzz clean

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
	@$(MAKE) --no-print-directory test-asan

# The window and journey test programs once more, built with AddressSanitizer (only they and the
# libraries they need, in $(ASAN_BUILD)). Freed memory is overwritten, so that Qt's own code (not
# instrumented) crashes on a deleted widget instead of reading its stale bytes. The tests hold their
# standard error until they end, so reports go to files, shown when a test fails.
ASAN_BUILD ?= build-asan
ASAN_TARGETS = window_tests app_window_tests journey_tests pelmor_windows_demo pelmor_test_dictionary
ASAN_LOGS = $(abspath $(ASAN_BUILD))/asan-reports
ASAN_RUN_OPTIONS = detect_leaks=0:abort_on_error=1:max_free_fill_size=4096:free_fill_byte=190

test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DPELMOR_ASAN=ON >/dev/null
	@ASAN_OPTIONS=$(ASAN_RUN_OPTIONS) cmake --build $(ASAN_BUILD) -j $(JOBS) --target $(ASAN_TARGETS)
	@rm -rf $(ASAN_LOGS) && mkdir -p $(ASAN_LOGS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=$(ASAN_RUN_OPTIONS):log_path=$(ASAN_LOGS)/report \
	  ctest -L window --output-on-failure -j $(JOBS) --timeout 600 || { cat $(ASAN_LOGS)/* 2>/dev/null; exit 1; }

bench: build
	$(BUILD)/bench/pelmor_bench

fuzz: configure
	@cmake --build $(BUILD) --target pelmor_fuzz_harness
	scripts/fuzz --build $(BUILD)-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz $(ASAN_BUILD)
