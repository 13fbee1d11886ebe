// Linked into every GoogleTest program of the ordinary build (see the top-level CMakeLists.txt). The
// ThreadSanitizer stage leaves out the suites that start no thread and no process of ours
// (tests/threadless-suites.txt, given here as PELMOR_THREADLESS_SUITES): ThreadSanitizer would have
// nothing to see in them. That promise is checked here, on every run of those suites: each thread and
// each process the program starts is counted (pthread_create, fork, clone without CLONE_THREAD,
// posix_spawn: what our code, the standard library and Qt start them with), and a test of a listed
// suite that started one while it ran fails, naming the list. A thread or process counts for the test
// when the thread that started it worked for that test: the thread running the tests always works for
// the test under way, any other thread for the test during which it was started. So what the program
// started before (a test server of the whole program, whose own threads start a moment later) is not
// the test's, nor is the child a death test forks, which is GoogleTest's own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <set>
#include <sstream>
#include <string>

namespace {

std::atomic<int> threadsStarted{0};
std::atomic<int> processesStarted{0};

// The number of the test under way, from 1; 0 before the first.
std::atomic<int> testUnderWay{0};
// Whether this thread runs the tests; else the test it was started for (0: none).
thread_local bool runsTests = false;
thread_local int startedFor = 0;

int workingFor() { return runsTests ? testUnderWay.load() : startedFor; }
bool forTheTest() {
    const int test = testUnderWay.load();
    return test != 0 && workingFor() == test;
}

// A thread started through pthread_create(), knowing the test it was started for.
struct Start {
    void* (*run)(void*);
    void* argument;
    int test;
};
void* startThread(void* start) {
    const Start s = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    startedFor = s.test;
    return s.run(s.argument);
}

template <typename F>
F next(const char* symbol) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, symbol));
}

// The suites of the list.
std::set<std::string> threadlessSuites() {
    std::set<std::string> suites;
    std::istringstream words(PELMOR_THREADLESS_SUITES);
    for (std::string suite; words >> suite;) suites.insert(suite);
    return suites;
}

class ThreadWatch final : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        runsTests = true;
        ++testUnderWay;
        threads_ = threadsStarted.load();
        processes_ = processesStarted.load();
    }
    void OnTestEnd(const ::testing::TestInfo& test) override {
        // A parameterised suite is listed without its prefix ("Caps/LessonAtTheBounds").
        std::string suite = test.test_suite_name();
        if (const auto slash = suite.find('/'); slash != std::string::npos) suite.erase(0, slash + 1);
        const bool deathTest = suite.size() > 9 && suite.compare(suite.size() - 9, 9, "DeathTest") == 0;
        const int threads = threadsStarted.load() - threads_;
        const int processes = deathTest ? 0 : processesStarted.load() - processes_;
        if (threads == 0 && processes == 0) return;
        static const std::set<std::string> listed = threadlessSuites();
        if (!listed.count(suite)) return;
        // Runs before the result is printed (end events go to the listeners last added first).
        ADD_FAILURE() << suite << " is listed in " << PELMOR_THREADLESS_LIST
                      << " as a suite that starts no thread and no process, so the ThreadSanitizer stage leaves it "
                         "out; this test started "
                      << threads << " thread(s) and " << processes << " process(es). Take the suite off the list.";
    }

    int threads_ = 0, processes_ = 0;
};

// Added when the program starts, after the result printer, so that its end of a test comes first.
[[maybe_unused]] const bool watching = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ThreadWatch);
    return true;
}();

} // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*), void* argument) {
    using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = next<Real>("pthread_create");
    const int test = workingFor();
    if (forTheTest()) ++threadsStarted;
    auto* start = new Start{run, argument, test};
    const int failed = real(thread, attributes, startThread, start);
    if (failed) delete start;
    return failed;
}

pid_t fork() {
    using Real = pid_t (*)();
    static const auto real = next<Real>("fork");
    if (forTheTest()) ++processesStarted;
    return real();
}

int clone(int (*run)(void*), void* stack, int flags, void* argument, ...) {
    va_list rest;
    va_start(rest, argument);
    pid_t* parentTid = va_arg(rest, pid_t*);
    void* tls = va_arg(rest, void*);
    pid_t* childTid = va_arg(rest, pid_t*);
    va_end(rest);
    if (forTheTest()) ++(flags & CLONE_THREAD ? threadsStarted : processesStarted);
    using Real = int (*)(int (*)(void*), void*, int, void*, ...);
    static const auto real = next<Real>("clone");
    return real(run, stack, flags, argument, parentTid, tls, childTid);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attributes,
                char* const argv[], char* const envp[]) {
    using Real = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                         char* const[]);
    static const auto real = next<Real>("posix_spawn");
    if (forTheTest()) ++processesStarted;
    return real(pid, path, actions, attributes, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    using Real = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                         char* const[]);
    static const auto real = next<Real>("posix_spawnp");
    if (forTheTest()) ++processesStarted;
    return real(pid, file, actions, attributes, argv, envp);
}

} // extern "C"
