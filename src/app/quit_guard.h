#pragma once
// Quit and close guards: a running lesson is never lost by quitting the program or closing its last
// main window. While a session exists (listening or paused) the user is asked "正在听课，先结束并保存？";
// on confirmation the session is ended through finishSession() (transcript, recording and cards
// saved) before the quit or the close goes ahead. A quit the system asks for (a termination signal)
// asks nobody: the session is ended and the quit then goes ahead.
//
// The two flags are shared by both paths, so at most one confirmation and one finishing run exist at
// a time. Main thread only.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

class QMessageBox;

namespace pelmor {

class ShellModels;

class LessonQuitGuard : public QObject {
    Q_OBJECT
public:
    enum class Reply { now, cancel, later };
    // Who asks for the termination: the user (quit command, last window closed) or the system (a
    // termination signal), which nobody is asked about.
    enum class Origin { user, system };

    // `model` gives the lesson's models, or null when they are gone.
    explicit LessonQuitGuard(std::function<ShellModels*()> model, QObject* parent = nullptr);

    // Called for every termination request. On `later` the guard calls `proceed` once the session
    // has ended; on `cancel` after a confirmation it calls `terminateAgain`.
    Reply shouldTerminate(Origin origin);
    std::function<void()> proceed;
    std::function<void()> terminateAgain;

    // Whether `window` may close at once; otherwise (after a confirmation and the end of the session)
    // `close` runs later, or never when the user declines.
    bool shouldClose(QWidget* window, ShellModels* model, std::function<void()> close);

    // The main lesson windows: registered once, held weakly, counted only while visible.
    void registerMainWindow(QWidget* window);
    int otherVisibleMainWindows(QWidget* than) const;

    bool asking() const { return asking_; }
    bool stopping() const { return stopping_; }

    // The window that carries the quit confirmation: the active window when it is visible, has a
    // title bar and no window-modal dialog on it; else the first visible main window; else the
    // first main window (possibly none).
    QWidget* preferredWindow() const;
    // A visible window-modal dialog is attached to `window`.
    static bool hasAttachedSheet(const QWidget* window);

    // The confirmation's texts and button names (used for automation).
    static const QString message;
    static const QString quitDetail;
    static const QString closeDetail;
    static const QString stopButtonName;
    static const QString cancelButtonName;

Q_SIGNALS:
    // A confirmation appeared (for tests and automation); it is shown, or about to run modally.
    void confirmationShown(QMessageBox* box);

private:
    void confirm(QWidget* on, const QString& detail, std::function<void(bool)> answer);
    void finish(ShellModels* model, std::function<void()> then);

    std::function<ShellModels*()> model_;
    QList<QPointer<QWidget>> mainWindows_;
    bool asking_ = false;
    bool stopping_ = false;
};

} // namespace pelmor
