#pragma once
// A file channel into a running canvas for test harnesses: launched with "-dataRoot", "-muted" and
// "-verificationHooks <folder>", the canvas polls <folder>/command.json, replays the events it lists
// into its window as ordinary Qt input events (so normal dispatch, focus and grabs apply; events a
// modal window keeps from their window are reported on stderr instead) and writes
// <folder>/result.json describing the window, the canvas, the board overlay, the selection and the
// accessibility trees of the visible windows.
//
// Mac conventions of the command format are kept: "cmd" is Ctrl, "alt" is Alt; key codes are the Mac
// virtual key codes (53 Escape, 51 Backspace, 117 Delete…), letters and digits come from "text".
// Window numbers are our own: each top-level window gets the next number when first seen and keeps it.
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace pelmor {

class CanvasScene;

// A plain QObject (no meta-object of its own): it only owns timers and queued calls.
class CanvasVerificationHooks : public QObject {
public:
    // The folder the launch arguments ask for: "-dataRoot" and "-muted" present as whole arguments and
    // "-verificationHooks" followed by one more argument (relative to the working directory); else none.
    static std::optional<QString> directoryFromArguments(const QStringList& arguments);
    // New hooks for an input view that sits in a window, when the process's launch arguments ask for
    // them; none otherwise.
    static std::unique_ptr<CanvasVerificationHooks> install(QWidget& input, CanvasScene& scene);

    // Creates the folder (an error is ignored) and starts polling every 0.05 s.
    CanvasVerificationHooks(QWidget& input, CanvasScene& scene, const QString& directory);
    ~CanvasVerificationHooks() override;

    const QString& directory() const { return directory_; }
    bool busy() const { return busy_; }

    // The stable number of a top-level window (assigned on first use).
    static int windowNumber(QWidget* window);
    // The visible top-level windows with content, in the application's order.
    static QList<QWidget*> visibleWindows();

    // The result document for the current state (also what result.json holds), with `token`.
    QByteArray dump(const QString& token) const;

    // Called after each result file is written.
    void setOnResult(std::function<void()> done) { onResult_ = std::move(done); }

private:
    void poll();
    void take(const QJsonObject& command);
    void replay(QJsonArray events, std::size_t next, QString token);
    void send(const QJsonObject& event);
    void finish(const QString& token);
    // Puts the command being replayed back in the folder for another canvas, when none of its events
    // has been sent.
    void handBack();

    QPointer<QWidget> input_;
    QPointer<CanvasScene> scene_;
    QString directory_;
    QTimer timer_;
    bool busy_ = false;
    QJsonObject command_; // the command being replayed
    bool sentAny_ = false; // an event of it has been sent
    // An undecodable command file stays in place; once the same bytes have stood for a while (a file
    // still being written changes in between) it is reported on stderr, once.
    QByteArray badBytes_;
    qint64 badSince_ = 0;
    bool badReported_ = false;
    // Events of the current command that a modal window kept from their window.
    int undelivered_ = 0;
    std::function<void()> onResult_;
};

} // namespace pelmor
