# Two entry points: `make run` builds and starts the app, `make test` builds and runs every test
# (and the AddressSanitizer run of the window tests, `make test-asan`, and the ThreadSanitizer run of
# every test, `make test-tsan`).
# `make fuzz` runs the fuzz harness over every target for FUZZ_SECONDS each, three at a time.
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 120

.PHONY: deps configure build build-tests run test build-asan test-asan build-tsan test-tsan bench fuzz clean

deps:
	@scripts/install-deps

# Line tables only (-g1): a backtrace keeps its files and lines, and the build takes a quarter less time
# than with full debug information. A build for the debugger configures its own folder with -g.
configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
	  -DPELMOR_FUZZ_JOBS=$(JOBS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# What the tests run and no more (target pelmor_tests): not the benchmarks, which `make build` builds.
build-tests: configure
	@echo "[test] building in $(BUILD)"
	@cmake --build $(BUILD) -j $(JOBS) --target pelmor_tests

# Only the app target: a first start compiles no tests or benchmarks.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target pelmor
	$(BUILD)/src/app/pelmor $(ARGS)

# The tests of $(BUILD), then the AddressSanitizer and the ThreadSanitizer stage (scripts/test-stages): the
# sanitizer builds do not wait for the tests but go on beside them at the lowest priority.
test: build-tests
	@BUILD="$(BUILD)" JOBS="$(JOBS)" scripts/test-stages

# The window and journey test programs once more, and the program one of them starts, built with
# AddressSanitizer (only they and the libraries they need, in $(ASAN_BUILD)). Freed memory is overwritten,
# so that Qt's own code (not instrumented) crashes on a deleted widget instead of reading its stale bytes.
# The tests hold their standard error until they end, so reports go to files, shown when a test fails.
ASAN_BUILD ?= build-asan
ASAN_TARGETS = window_tests app_window_tests journey_tests pelmor pelmor_windows_demo pelmor_test_dictionary
ASAN_LOGS = $(abspath $(ASAN_BUILD))/asan-reports
ASAN_RUN_OPTIONS = detect_leaks=0:abort_on_error=1:max_free_fill_size=4096:free_fill_byte=190

build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DPELMOR_ASAN=ON >/dev/null
	@echo "[test-asan] building in $(ASAN_BUILD)"
	@ASAN_OPTIONS=$(ASAN_RUN_OPTIONS) cmake --build $(ASAN_BUILD) -j $(JOBS) --target $(ASAN_TARGETS)

test-asan: build-asan
	@rm -rf $(ASAN_LOGS) && mkdir -p $(ASAN_LOGS)
	@echo "[test-asan] the window tests in $(ASAN_BUILD)"
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=$(ASAN_RUN_OPTIONS):log_path=$(ASAN_LOGS)/report \
	  ctest -L window --output-on-failure -j $(JOBS) --timeout 600 || { cat $(ASAN_LOGS)/* 2>/dev/null; exit 1; }

# Every test once more, built with ThreadSanitizer in $(TSAN_BUILD) (the test programs, the programs they
# start and the libraries they need; not the fuzz harness, a clang build of its own): a suite added anywhere
# runs here unless it is left out below with its reason. Qt is not instrumented: what its own code reads and
# writes is not reported, tests/tsan-suppressions.txt names what else is left to it, each with its reason, and
# tests/support/tsan_shims.cpp shows ThreadSanitizer how a queued call, a pool task or a future is handed over.
# Reports go to files, shown when a test fails.
TSAN_BUILD ?= build-tsan
TSAN_TARGETS = pelmor_test_executables
# Suites left out whole (names, with or without a parameter prefix) and single tests (ctest regular expressions
# over the test names), each with its reason.
TSAN_SKIP_SUITES =
TSAN_SKIP =
# They start no thread and no process of ours, so ThreadSanitizer has nothing to see: the suites of
# tests/threadless-suites.txt, a promise the ordinary build checks each time it runs them.
HASH := \#
TSAN_SKIP_SUITES += $(shell sed 's/$(HASH).*//' tests/threadless-suites.txt)
# A lesson at each bound of what one lesson holds (the next test, one past it, a card moved in one at the
# bound of sentences, and the card of all its sentences deleted and brought back): under ThreadSanitizer its
# opening takes past ten minutes, and the shadow memory doubles its peak. The other stages check it.
TSAN_SKIP_SUITES += LessonAtTheBounds
TSAN_SKIP += LessonCaps.MoreSentencesThanALessonHolds ^WritesAtTheBound$$ ^LargeCard$$
# What a sanitizer build cannot hold. A page worker has no address-space limit under a sanitizer (its shadow
# memory needs the room), so a page inflating past the limit is made or stopped by its CPU time instead.
TSAN_SKIP += DeckImport.ALessonsPagesAreMadeInTheBoxAskedForAndALimitIsNamed
TSAN_SKIP += DeckImagesTest.APageStoppedByItsWorkersLimitLosesNoOtherPage
TSAN_SKIP += HostilePdfImport.IsRefusedWithTheLimitThatStoppedIt
TSAN_SKIP += HostileDeck.AnImportStoppedAtTheMemoryLimit HostileSlideReader.*3.GiB
# ThreadSanitizer's shadow doubles an opening's peak memory.
TSAN_SKIP += HostileFolder.LargeLessonFilesAreNotAllHeldAtOnce
# Each hostile PDF imported six times through the window, each import until a worker's CPU limit (minutes
# under ThreadSanitizer, past the main thread's bound on its tasks there): the importer's threads are checked
# here by DeckImport, HostilePdfImport and the other HostileDeck journeys.
TSAN_SKIP += HostileDeckImports[.]
# On a real X screen: placement by a window manager, or the same cases at another screen or scale. Their
# threads are those of the same windows offscreen, checked here.
TSAN_SKIP += UnderAWindowManager LateWindowManager KeyboardJourney.WithoutAWindowManager WordLookupJourney.OnADesktopAtScale
TSAN_SKIP += ScreenFitJourney.OnALaptopScreenAtScale1[.]5
# Minutes of arithmetic on the compute pool (three and a half minutes of speech decoded twice; logits of models
# of their real size): the pool's and the recogniser's threads are checked here by ComputePoolTest,
# ComputeTest, TinyWhisper, TinyMarian and the other RecognizerOverPocketSphinx tests.
TSAN_SKIP += RecognizerOverPocketSphinx.MinutesOfReadSpeech MarianCompactWeights.LogitsOfTheRealSize
TSAN_SKIP += WhisperCompactWeights.DecoderLogitsOfBaseSize
# Scripts that start no program of ours.
TSAN_SKIP += ^install_deps_on_a_fresh_machine$$ ^x_screen_each_run_its_own_display$$
TSAN_LOGS = $(abspath $(TSAN_BUILD))/tsan-reports
TSAN_SUPPRESSIONS = $(abspath tests/tsan-suppressions.txt)
TSAN_RUN_OPTIONS = halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$(TSAN_SUPPRESSIONS)

build-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DPELMOR_TSAN=ON >/dev/null
	@echo "[test-tsan] building in $(TSAN_BUILD)"
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)

test-tsan: build-tsan
	@rm -rf $(TSAN_LOGS) && mkdir -p $(TSAN_LOGS)
	@echo "[test-tsan] every test but those left out in $(TSAN_BUILD)"
	@cd $(TSAN_BUILD) && TSAN_OPTIONS=$(TSAN_RUN_OPTIONS):log_path=$(TSAN_LOGS)/report \
	  ctest -LE fuzz -E '^([A-Za-z]+/)?($(subst $(eval) ,|,$(strip $(TSAN_SKIP_SUITES))))[.]|$(subst $(eval) ,|,$(strip $(TSAN_SKIP)))' \
	  --output-on-failure -j $(JOBS) --timeout 900 \
	  || { cat $(TSAN_LOGS)/* 2>/dev/null; exit 1; }

bench: build
	$(BUILD)/bench/pelmor_bench

fuzz: configure
	@cmake --build $(BUILD) --target pelmor_fuzz_harness
	scripts/fuzz --build $(BUILD)-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz $(ASAN_BUILD) $(TSAN_BUILD)
