#pragma once
// Quit and close guards: a running lesson is never lost by quitting the program or closing its last
// main window. While a session exists (listening or paused) the user is asked "正在听课，先结束并保存？";
// on confirmation the session is ended through finishSession() (transcript, recording and cards
// saved) before the quit or the close goes ahead. A quit the system asks for (a termination signal)
// asks nobody: the session is ended and the quit then goes ahead.
//
// Nor is content the disk refused lost without a word. With no session (or once it ended), a quit or
// the close of the last main window over a save waiting, on its way or failed first gives those saves
// to the disk once more; what they still leave unsaved is named in a question, "有内容没保存，仍然退出？"
// (quit and lose it, or stay). A system quit, or the end of an unattended run, asks nobody: it says
// on standard error what was lost, and quits.
//
// The flags are shared by both paths, so at most one confirmation and one finishing run exist at a
// time. Main thread only.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>

class QMessageBox;

namespace pelmor {

class ShellModels;

class LessonQuitGuard : public QObject {
    Q_OBJECT
public:
    enum class Reply { now, cancel, later };
    // Who asks for the termination: the user (quit command, last window closed), the system (a
    // termination signal), which nobody is asked about, or the unattended run at its end, which asks
    // about a running session as the user's quit does but about nothing else (nobody is there to answer).
    enum class Origin { user, system, run };

    // `model` gives the lesson's models, or null when they are gone.
    explicit LessonQuitGuard(std::function<ShellModels*()> model, QObject* parent = nullptr);

    // Called for every termination request. On `later` the guard calls `proceed` once the session
    // has ended and the saves landed (or their loss was accepted), or never when the user stays; on
    // `cancel` after a confirmation it calls `terminateAgain`; also after the last main window closed
    // while the windows were hidden for its saves (no last-window-closed comes then).
    Reply shouldTerminate(Origin origin);
    std::function<void()> proceed;
    std::function<void()> terminateAgain;
    // While the saves merely on their way are given once more for a quit or a close, the windows go at
    // once (nothing the student does waits for the disk); they come back only when the question over
    // what those saves left must be asked.
    std::function<void()> hideWindows;
    std::function<void()> showWindows;

    // Whether `window` may close at once; otherwise (after a confirmation and the end of the session)
    // `close` runs later, or never when the user declines.
    bool shouldClose(QWidget* window, ShellModels* model, std::function<void()> close);

    // The main lesson windows: registered once, held weakly, counted only while visible.
    void registerMainWindow(QWidget* window);
    int otherVisibleMainWindows(QWidget* than) const;

    bool asking() const { return asking_; }
    bool stopping() const { return stopping_; }
    // Saves are given to the disk once more before a quit or a close.
    bool saving() const { return saving_; }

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
    // The question over content not saved: its texts (the detail names what would be lost) and the
    // names of its buttons, lose it and go ahead, or stay.
    static const QString unsavedQuitMessage;
    static const QString unsavedCloseMessage;
    static QString unsavedDetail(const QStringList& lost, bool close);
    static const QString loseButtonName;
    static const QString stayButtonName;

Q_SIGNALS:
    // A confirmation appeared (for tests and automation); it is shown, or about to run modally.
    void confirmationShown(QMessageBox* box);

private:
    struct Question {
        QString message, detail;
        QString accept, reject;         // the buttons' texts
        QString acceptName, rejectName; // and names
        bool acceptByDefault = true;    // Return answers with the first (else with the second)
    };
    void confirm(QWidget* on, const Question& question, std::function<void(bool)> answer);
    void finish(ShellModels* model, std::function<void()> then);
    bool busy() const { return asking_ || stopping_ || saving_; }
    // With no session: the quit goes ahead now, or once the saves outstanding landed (then `proceed`),
    // or after the question over what they left unsaved.
    Reply quitOnceSaved(ShellModels* model, Origin origin);
    // The same for the close of the last main window: true when it may close now, else `close` comes
    // later (or never, when the user stays).
    bool closeOnceSaved(QWidget* window, ShellModels* model, std::function<void()> close);
    // Gives the saves outstanding to the disk once more, then goes ahead when they left nothing unsaved,
    // else asks (on `closing` for a close, else on the preferred window) and goes ahead when the user
    // chooses to lose it. A quit nobody answers that came meanwhile goes ahead without asking.
    void saveThenAsk(ShellModels* model, QPointer<QWidget> closing, std::function<void()> goAhead);

    std::function<ShellModels*()> model_;
    QList<QPointer<QWidget>> mainWindows_;
    bool asking_ = false;
    bool stopping_ = false;
    bool saving_ = false;
    bool systemQuit_ = false;  // a system quit waits for the saves under way: nobody is asked then
    bool lossAccepted_ = false; // the user chose to quit over what was not saved
};

} // namespace pelmor
