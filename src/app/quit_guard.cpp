/*
 * Decides whether a quit or the close of the last visible main window may go ahead at once, and
 * otherwise carries it through ending the session, saving again and asking. Both paths first test
 * for a session; without one they go to quitOnceSaved() or closeOnceSaved(), which share
 * saveThenAsk(). Work that must wait is passed on as a callback, so the entry points answer first
 * and the callback later resumes the quit or close. The flags asking_, stopping_ and saving_ keep
 * these steps from overlapping, and each is cleared before its callback runs. Callbacks hold the
 * guard, models and windows through QPointer, since these may be gone by then.
 */
#include "app/quit_guard.h"

#include "app/shell_models.h"
#include "records/diag.h"
#include "records/text.h"
#include "window/fresh_keys.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace pelmor {

const QString LessonQuitGuard::message = QStringLiteral("正在听课，先结束并保存？");
const QString LessonQuitGuard::quitDetail = QStringLiteral("会先结束听课，保存逐字稿、录音和卡片，然后退出 Quindora。");
const QString LessonQuitGuard::closeDetail = QStringLiteral("会先结束听课，保存逐字稿、录音和卡片，再关闭窗口。");
const QString LessonQuitGuard::stopButtonName = QStringLiteral("quit-confirm-stop");
const QString LessonQuitGuard::cancelButtonName = QStringLiteral("quit-confirm-cancel");
const QString LessonQuitGuard::unsavedQuitMessage = QStringLiteral("有内容没保存，仍然退出？");
const QString LessonQuitGuard::unsavedCloseMessage = QStringLiteral("有内容没保存，仍然关闭窗口？");
const QString LessonQuitGuard::loseButtonName = QStringLiteral("quit-unsaved-lose");
const QString LessonQuitGuard::stayButtonName = QStringLiteral("quit-unsaved-stay");

// Builds one bulleted line per entry: for two entries A and B the text is the heading, "· A", "·
// B", a blank line, then what going ahead would cost.
QString LessonQuitGuard::unsavedDetail(const QStringList& lost, bool close) {
    QString text = QStringLiteral("刚又存了一次，还是没存进去：");
    for (const QString& line : lost) text += QStringLiteral("\n· ") + line;
    text += close ? QStringLiteral("\n\n关闭这个窗口会退出 Quindora，这些内容就丢了。") : QStringLiteral("\n\n现在退出，这些内容就丢了。");
    return text + QStringLiteral("留下的话，程序过一会儿会自己再存。");
}

LessonQuitGuard::LessonQuitGuard(std::function<ShellModels*()> model, QObject* parent)
    : QObject(parent), model_(std::move(model)) {}

namespace {
// A session runs, or one is starting: a continuation has already written its "resume" before its audio
// starts, and ending the program then would leave the lesson's log with a session that never ends.
bool sessionOn(const ShellModels* model) { return model && (model->running() || model->starting()); }
} // namespace

LessonQuitGuard::Reply LessonQuitGuard::shouldTerminate(Origin origin) {
    // The models are looked up anew for each request; none at all counts as no session and nothing
    // to save.
    ShellModels* model = model_ ? model_() : nullptr;
    if (!sessionOn(model)) return quitOnceSaved(model, origin);
    if (asking_ || stopping_) return Reply::cancel;
    if (origin == Origin::system) {
        // Set before the session is ended, so that another request arriving while it ends is
        // answered with cancel instead of ending it twice.
        stopping_ = true;
        diag("app", QStringLiteral("系统注销 / 关机：先正常结束听课再退出"));
        QPointer<LessonQuitGuard> self(this);
        QPointer<ShellModels> guarded(model);
        model->finishSession([self, guarded] {
            if (!self) return;
            // Must be cleared before quitOnceSaved(): with saves outstanding and stopping_ still
            // set, that would answer cancel and the quit would be dropped.
            self->stopping_ = false;
            // Only a reply of now is acted on here. On later, saveThenAsk() has taken over and
            // calls proceed itself, so calling it here too would quit before the saves landed.
            if (self->quitOnceSaved(guarded, Origin::system) == Reply::now && self->proceed) self->proceed();
        });
        return Reply::later;
    }
    diag("app", QStringLiteral("听课中要退出：先确认"));
    QPointer<ShellModels> guarded(model);
    // The answer may use the plain `this`, because confirm() checks that the guard still exists
    // before it calls the answer. Once the session has ended, terminateAgain makes a fresh
    // request, which then finds no session and goes through quitOnceSaved().
    confirm(preferredWindow(), {message, quitDetail, QStringLiteral("结束并保存"), QStringLiteral("取消"), stopButtonName, cancelButtonName},
            [this, guarded](bool stop) {
                if (!stop || !guarded) return;
                finish(guarded, [this] {
                    if (terminateAgain) terminateAgain();
                });
            });
    return Reply::cancel;
}

LessonQuitGuard::Reply LessonQuitGuard::quitOnceSaved(ShellModels* model, Origin origin) {
    // Once a loss was accepted the flag stays set, so the quit that follows an accepted close
    // passes here without a second question.
    if (!model || lossAccepted_ || !model->savesOutstanding()) return Reply::now;
    const bool user = origin == Origin::user;
    // The saves under way decide; a quit that asks nobody goes ahead after them, without a question.
    if (!user) systemQuit_ = true;
    // A user's quit is dropped because the saves under way already lead to a quit or a close; a
    // system or run quit is told to wait for them.
    if (saving_) return user ? Reply::cancel : Reply::later;
    // An open question stops only a user's quit. A system or run quit starts its own save beside
    // it and need not wait for the answer.
    if (stopping_ || (asking_ && user)) return Reply::cancel;
    QPointer<LessonQuitGuard> self(this);
    saveThenAsk(model, {}, [self] {
        if (self && self->proceed) self->proceed();
    });
    return Reply::later;
}

bool LessonQuitGuard::shouldClose(QWidget* window, ShellModels* model, std::function<void()> close) {
    // Another visible main window keeps the lesson on screen, so only the last one is guarded:
    // with two visible, closing the first counts 1 and passes, closing the second counts 0 and
    // goes on.
    if (otherVisibleMainWindows(window) > 0) return true;
    if (!sessionOn(model)) return closeOnceSaved(window, model, std::move(close));
    if (busy()) return false;
    diag("app", QStringLiteral("听课中要关主窗口：先确认"));
    QPointer<ShellModels> guarded(model);
    QPointer<QWidget> closing(window);
    confirm(window, {message, closeDetail, QStringLiteral("结束并保存"), QStringLiteral("取消"), stopButtonName, cancelButtonName},
            [this, guarded, closing, close = std::move(close)](bool stop) {
                if (!stop) return;
                // With the models gone there is no session left to end, so the confirmed close
                // runs directly.
                if (!guarded) {
                    if (close) close();
                    return;
                }
                QPointer<LessonQuitGuard> self(this);
                // `close` is handed on as a copy, since it is still needed here: true from
                // closeOnceSaved() means it must be called now, false means that function has kept
                // its copy for later or the close is refused.
                finish(guarded, [self, guarded, closing, close] {
                    // The session's end saved what it could: what it could not is asked about before the close.
                    if ((!self || self->closeOnceSaved(closing, guarded, close)) && close) close();
                });
            });
    return false;
}

bool LessonQuitGuard::closeOnceSaved(QWidget* window, ShellModels* model, std::function<void()> close) {
    if (!model || lossAccepted_ || !model->savesOutstanding()) return true;
    if (busy()) return false;
    saveThenAsk(model, window, std::move(close));
    return false;
}

void LessonQuitGuard::saveThenAsk(ShellModels* model, QPointer<QWidget> closing, std::function<void()> goAhead) {
    saving_ = true;
    QPointer<LessonQuitGuard> self(this);
    QPointer<ShellModels> guarded(model);
    // Noted now because the window may be destroyed while the saves run, which would make a close
    // look like a quit in the callback.
    const bool close = !closing.isNull();
    // With no save refused yet the saves most likely land: the windows go now, as a quit over a slow disk's
    // writes lets them go, instead of standing until the disk has answered.
    const bool hidden = !systemQuit_ && model->lostOnQuit().isEmpty() && hideWindows && showWindows;
    if (hidden) hideWindows();
    model->saveAgain(this, [self, guarded, closing, close, hidden, goAhead = std::move(goAhead)] {
        if (!self) return;
        // Cleared before goAhead(), so that a quit or close it triggers is not turned away as
        // already saving.
        self->saving_ = false;
        const QStringList lost = guarded ? guarded->lostOnQuit() : QStringList();
        // A quit nobody answers says what was lost (a close it came during leads to that quit, which says it).
        if (lost.isEmpty() || self->systemQuit_) {
            if (!lost.isEmpty() && !close)
                diag("app", QStringLiteral("退出时又存了一次，还是没存进去，丢了：") + lost.join(QStringLiteral("；")));
            // The guard may be gone after this call, hence the new check of `self` below.
            goAhead();
            // A window closed while hidden does not announce the last window's close: the quit that follows
            // it is asked for here.
            if (self && hidden && close && self->otherVisibleMainWindows(nullptr) == 0 && self->terminateAgain)
                self->terminateAgain();
            return;
        }
        // Only windows hidden by this call are brought back, and before the question, so that it
        // has a visible window to attach to.
        if (hidden) self->showWindows();
        diag("app", close ? QStringLiteral("有内容没保存时要关主窗口：先确认") : QStringLiteral("有内容没保存时要退出：先确认"));
        const Question question{close ? unsavedCloseMessage : unsavedQuitMessage, unsavedDetail(lost, close),
                                close ? QStringLiteral("关闭，丢掉这些内容") : QStringLiteral("退出，丢掉这些内容"),
                                QStringLiteral("留下"), loseButtonName, stayButtonName, false};
        self->confirm(close ? closing.data() : self->preferredWindow(), question, [self, goAhead](bool lose) {
            if (!self || !lose) return;
            // Set before goAhead(), which may lead straight to another termination request.
            self->lossAccepted_ = true;
            goAhead();
        });
    });
}

// Entries of destroyed windows have become null and are dropped here; registering a window twice
// has no effect.
void LessonQuitGuard::registerMainWindow(QWidget* window) {
    mainWindows_.removeAll(nullptr);
    if (window && !mainWindows_.contains(window)) mainWindows_.append(window);
}

// A null `than` excludes no window, so the result is then the number of visible main windows.
int LessonQuitGuard::otherVisibleMainWindows(QWidget* than) const {
    int n = 0;
    for (const QPointer<QWidget>& w : mainWindows_)
        if (w && w != than && w->isVisible()) ++n;
    return n;
}

bool LessonQuitGuard::hasAttachedSheet(const QWidget* window) {
    if (!window) return false;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w == window || !w->isVisible() || w->windowModality() != Qt::WindowModal) continue;
        // Compares the top-level window of the dialog's parent, so a dialog opened from a child
        // widget counts as well.
        if (w->parentWidget() && w->parentWidget()->window() == window) return true;
    }
    return false;
}

QWidget* LessonQuitGuard::preferredWindow() const {
    if (QWidget* key = QApplication::activeWindow()) {
        // The window type is compared as a whole because Qt's types share bits: Qt::Tool contains
        // those of Qt::Popup and Qt::Dialog, so a bit test would match too much.
        const bool titled = !(key->windowFlags() & Qt::FramelessWindowHint) && key->windowType() != Qt::Tool &&
                            key->windowType() != Qt::Popup && key->windowType() != Qt::ToolTip;
        if (key->isVisible() && titled && !hasAttachedSheet(key)) return key;
    }
    for (const QPointer<QWidget>& w : mainWindows_)
        if (w && w->isVisible()) return w;
    // In place of the application's main window: the first main window still there.
    for (const QPointer<QWidget>& w : mainWindows_)
        if (w) return w;
    return nullptr;
}

// Asks in one of two ways: as a window-modal sheet that returns at once and answers through
// finished(), or, when `on` is null, hidden or already has a sheet, as an application-modal box
// that blocks in exec().
void LessonQuitGuard::confirm(QWidget* on, const Question& question, std::function<void(bool)> answer) {
    asking_ = true;
    const bool sheet = on && on->isVisible() && !hasAttachedSheet(on);
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Quindora"), question.message, QMessageBox::NoButton,
                                sheet ? on : nullptr);
    box->setInformativeText(keepWordsWhole(question.detail)); // its narrow column breaks only between words
    QPushButton* stop = box->addButton(question.accept, question.acceptByDefault ? QMessageBox::AcceptRole : QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(question.reject, QMessageBox::RejectRole);
    stop->setObjectName(question.acceptName);
    cancel->setObjectName(question.rejectName);
    box->setDefaultButton(question.acceptByDefault ? stop : cancel);
    // Escape or closing the box counts as this button, so anything but a click or key press on the
    // accept button declines.
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // A Return still held from "退出 Quindora" chosen in the menu would answer it at once.
    takeOnlyFreshKeys(box);

    QPointer<LessonQuitGuard> self(this);
    auto done = [self, box, stop, answer = std::move(answer)] {
        const bool confirmed = box->clickedButton() == stop;
        if (!self) return;
        // Cleared before the answer runs, since the answer may itself lead to the next question.
        self->asking_ = false;
        answer(confirmed);
    };
    if (sheet) {
        box->setWindowModality(Qt::WindowModal);
        connect(box, &QMessageBox::finished, this, done);
        box->open();
        Q_EMIT confirmationShown(box);
        return;
    }
    box->setWindowModality(Qt::ApplicationModal);
    // QDialog::exec() deletes a dialog with this attribute before returning, but done() still
    // reads the clicked button afterwards; deleteLater() frees the box instead.
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    // Emitted before exec(), which does not return until the box is answered.
    Q_EMIT confirmationShown(box);
    box->exec();
    done();
    box->deleteLater();
}

// Needs a non-null model. `then` runs with stopping_ already cleared, because closeOnceSaved()
// would otherwise find the guard busy and refuse the close.
void LessonQuitGuard::finish(ShellModels* model, std::function<void()> then) {
    stopping_ = true;
    diag("app", QStringLiteral("确认结束并保存：正常 stop"));
    QPointer<LessonQuitGuard> self(this);
    model->finishSession([self, then = std::move(then)] {
        if (!self) return;
        self->stopping_ = false;
        if (then) then();
    });
}

} // namespace pelmor
