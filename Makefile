# Two entry points: `make run` builds and starts the app, `make test` builds and runs every test
# (and the AddressSanitizer run of the window tests, `make test-asan`, and the ThreadSanitizer run of the
# suites that start threads or processes, `make test-tsan`).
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

# The window and journey test programs once more, built with AddressSanitizer (only they and the
# libraries they need, in $(ASAN_BUILD)). Freed memory is overwritten, so that Qt's own code (not
# instrumented) crashes on a deleted widget instead of reading its stale bytes. The tests hold their
# standard error until they end, so reports go to files, shown when a test fails.
ASAN_BUILD ?= build-asan
ASAN_TARGETS = window_tests app_window_tests journey_tests pelmor_windows_demo pelmor_test_dictionary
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

# The suites that start threads or processes once more, built with ThreadSanitizer in $(TSAN_BUILD) (only
# their test programs, the programs they start and the libraries they need): the pools and the serial queue,
# the model and language-pack downloads, the recognisers' loops, the deck importer with its page workers, the
# lesson pages and the slide reader, the library store, lesson opening, paced files and live capture. Qt is
# not instrumented: what its own code reads and writes is not reported, tests/tsan-suppressions.txt names
# what else is left to it, each with its reason, and tests/support/tsan_shims.cpp shows ThreadSanitizer how
# a queued call, a pool task or a future is handed over. Reports go to files, shown when a test fails.
TSAN_BUILD ?= build-tsan
TSAN_TARGETS = records_tests assistant_tests recognition_tests audio_tests audio_pulse_tests canvas_tests \
  canvas_screen_tests library_tests session_tests session_pulse_tests run_tests run_live_tests run_canvas_tests \
  playback_tests window_tests app_window_tests shell_tests tsan_shim_tests pelmor_test_dictionary
# Every suite whose test or code under test starts a thread, a pool task, a timer-driven worker, a server or a
# process (grep the tests for QThread, std::thread, QThreadPool, runInBackground, SerialQueue, QProcess,
# servers and timers; the deck's page workers, the library's queues and loaders, the dictionary build).
TSAN_SUITES = TsanShims \
  SerialQueue ChunkTag QuestionTagger \
  RunInBackground GateTest ClaudeRequestGateRetryAfter ClaudeSettings InsightIds InsightsDecode InsightsPrompt \
  InsightsServer Organizer OrganizerDecode \
  ComputePoolTest ComputeTest TensorFileTest TransformerTest TinyWhisper BpeTokenizerTest WhisperAlignmentTest \
  WhisperCompactWeights WhisperEngineTeardown EngineFixture WhisperModelLayoutTest WhisperRuntimeTest \
  WhisperRecognizerTest HubFixture WhisperHubClientTest MarianService HostileAnswers EndpointSafety \
  FakeTranslateServerTest TranslatorOverHttp TranslatorRules \
  PacedFile PulseCapture NoServer \
  PageThumbnails DeckImport DeckImporterBudget DeckImporterFailures PageWorkerFit DeckImportFlow HostileDeckPages \
  HostileFolder HostilePdfImport SourceLinks SourcePopover DeckImagesTest DeckAtRestTest DeckReader \
  LibraryStoreTest VocabularyWords HistoryPanelTest HistoryPanelRules SearchCacheTest CedictIndex WordLookupCache \
  WordLookupParse WordLookupTranslation WordLookupWordNet WordLookupQuit \
  LessonOpeningTest OpenTest ModelTest LiveTest PipelineTest OrganiseTest InsightsTest InsightsModelTest ControlTest \
  PacedLecture Watchdog AudioRelay LessonClock Replay ReplayState PlaybackEntriesTest LiveInput \
  ContinuousPlayback PlaybackClock PlaybackConvert PlaybackFiles PlaybackPlan PlaybackRanges PlaybackSettings \
  SpansPlayback \
  BulkOrganize BulkOrganizeQuit LessonControlsTest MiniPlayer MiniPlayerText PlaybackKeysDecision \
  PlaybackKeysInWindow SeekSlider LibraryPanelsTest QuitThreads Settings_ SettingsPaths \
  AppDelegate MainWindow QuitGuard PelmorApp ServedTranslation Updates UnattendedRun \
  Launch Refusal Crash FileRun LiveRun CanvasHooksRun
# Left to the other stages: what a sanitizer build cannot hold. A page worker has no address-space limit under a
# sanitizer (its shadow memory needs the room), so a page inflating past the limit is made or stopped by its CPU
# time instead; and ThreadSanitizer's shadow doubles an opening's peak memory.
TSAN_SKIP = DeckImport.ALessonsPagesAreMadeInTheBoxAskedForAndALimitIsNamed \
  DeckImagesTest.APageStoppedByItsWorkersLimitLosesNoOtherPage HostileFolder.LargeLessonFilesAreNotAllHeldAtOnce \
  HostilePdfImport.IsRefusedWithTheLimitThatStoppedIt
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
	@echo "[test-tsan] the suites that start threads or processes in $(TSAN_BUILD)"
	@cd $(TSAN_BUILD) && TSAN_OPTIONS=$(TSAN_RUN_OPTIONS):log_path=$(TSAN_LOGS)/report \
	  ctest -R '^([A-Za-z]+/)?($(subst $(eval) ,|,$(strip $(TSAN_SUITES))))\.' -E '$(subst $(eval) ,|,$(strip $(TSAN_SKIP)))' \
	  --output-on-failure -j $(JOBS) --timeout 900 \
	  || { cat $(TSAN_LOGS)/* 2>/dev/null; exit 1; }

bench: build
	$(BUILD)/bench/pelmor_bench

fuzz: configure
	@cmake --build $(BUILD) --target pelmor_fuzz_harness
	scripts/fuzz --build $(BUILD)-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz $(ASAN_BUILD) $(TSAN_BUILD)
