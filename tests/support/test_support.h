#pragma once
// Shared by the test programs of the app shell and the session controller: a private home for the
// whole run, standard-error capture, and waiting on the event loop.
//
// Every test key contains `secretMarker`. runAllTests() captures standard error for the whole run,
// passes it on afterwards, and fails the run when the marker shows up in it.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <utility>

class QCoreApplication;

namespace testsupport {

inline constexpr char secretMarker[] = "sk-ant-test-";

// Runs `body`; when it has not returned after `limit`, ends the whole test program with `what`, so that
// a hang fails at once instead of stalling the run until its time-out.
void withinDeadline(const char* what, std::chrono::seconds limit, const std::function<void()>& body);

// Redirects file descriptor 2 into a temporary file until finish() (or destruction), then passes the
// captured bytes on to whatever standard error was before, so that outer captures see them too.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Restores standard error and returns what was written meanwhile (also after an earlier call).
    QByteArray finish();

private:
    int saved_ = -1;
    int file_ = -1;
    QByteArray captured_;
};

// The private home folder of this run (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR lie in it).
const QString& privateHome();

// The lines of a JSON Lines file (empty when it is missing), blank ones left out.
QList<QByteArray> lines(const QString& path);

// Processes events until `done` holds or `timeoutMs` passed; returns whether it holds. The default is
// generous: it bounds a wait for work whose cost depends on the machine and its load, and costs
// nothing when the state comes.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 60000);

// Told when waitUntil() leaves the event loop on the main thread to test its condition and sleep, and
// when it returns to it: what the test spends there is none of the program's work.
class WaitObserver {
public:
    virtual void testPolls() = 0;
    virtual void programRuns() = 0;

protected:
    ~WaitObserver() = default;
};
void observeWaits(WaitObserver* observer);
void unobserveWaits(WaitObserver* observer);

// Counts every emission of each signal under its name in `fired` (which must outlive the sender).
template <typename Sender>
void countSignals(Sender* sender, std::map<QString, int>& fired,
                  std::initializer_list<std::pair<const char*, void (Sender::*)()>> signals) {
    for (const auto& [name, signal] : signals)
        QObject::connect(sender, signal, [&fired, key = QString::fromLatin1(name)] { ++fired[key]; });
}

// The dictionary index the run's fixture built once (tests/support/CMakeLists.txt), linked into the
// cache of a fresh home (XDG_CACHE_HOME = home + "/cache") where the program looks for it: building it
// there again would cost every launch seconds, far more under a sanitizer. Without that fixture the
// program builds its own.
void seedDictionaryCache(const QByteArray& home);

// Sets up the private home (and, unless PELMOR_TEST_KEYRING is set, hides any session bus), creates
// the QCoreApplication, runs every test and checks the captured standard error for test keys.
int runAllTests(int argc, char** argv);
// The same with the application object `makeApp` creates (a QApplication for widget tests); it is
// called after the private home is in place.
using AppFactory = std::function<std::unique_ptr<QCoreApplication>(int& argc, char** argv)>;
int runAllTests(int argc, char** argv, const AppFactory& makeApp);

} // namespace testsupport
