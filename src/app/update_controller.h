#pragma once
// Updates. This program is installed and updated by the system's package manager; it never downloads
// or runs code. A build may name an update feed (the CMake option PELMOR_UPDATE_FEED_URL, empty by
// default): then "检查更新…" fetches that feed, a JSON object
//     {"version": "1.2.0", "url": "https://…", "notes": "…"}   (url and notes optional)
// and tells the user whether a newer version exists and where to get it. Without a feed the command
// says that updates come from the package manager.
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>

namespace pelmor {

class UpdateController : public QObject {
    Q_OBJECT
public:
    enum class Outcome { packageManager, upToDate, newer, failed };
    struct Result {
        Outcome outcome = Outcome::packageManager;
        QString text; // the user text
    };

    // `feed`: empty or invalid means no feed. `currentVersion`: e.g. "0.1.0".
    UpdateController(QUrl feed, QString currentVersion, QObject* parent = nullptr);

    const QUrl& feed() const { return feed_; }
    bool isStarted() const { return started_; }
    bool isChecking() const { return reply_ != nullptr; }

    // Starts the updater: with a feed, a quiet check a little after start and then once a day, which
    // speaks up only when a newer version exists.
    void start();
    // Checks at once and always reports through `shown`.
    void checkForUpdates();

    // Shows a result to the user; by default an information box. Tests replace it.
    std::function<void(const Result&)> show;

    // Version texts compared part by part as numbers ("1.10" after "1.9"); missing parts count 0.
    static int compareVersions(const QString& a, const QString& b);
    // The result for a fetched feed body.
    static Result evaluate(const QByteArray& body, const QString& currentVersion);

    static constexpr int firstCheckMs = 10 * 1000;
    static constexpr int checkIntervalMs = 24 * 60 * 60 * 1000;
    static constexpr int transferTimeoutMs = 15 * 1000;
    // The feed names a version and an address: far less than this.
    static constexpr qint64 maxFeedBytes = 64 * 1024;

Q_SIGNALS:
    void finished(const pelmor::UpdateController::Result& result);

private:
    void fetch(bool quiet);

    QUrl feed_;
    QString currentVersion_;
    bool started_ = false;
    QNetworkAccessManager network_;
    QPointer<QNetworkReply> reply_;
    bool replyQuiet_ = true;
    QTimer schedule_;
};

// The one updater of the process, created on first use and kept for the life of the application.
class AppUpdater {
public:
    // Creates the controller (started at once) on first use.
    static UpdateController& shared();
    static bool exists();
    // How many controllers were ever created (at most one).
    static int created();
    // The build's feed, empty when none was configured.
    static QUrl buildFeed();
};

} // namespace pelmor
