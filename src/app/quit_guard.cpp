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

LessonQuitGuard::LessonQuitGuard(std::function<ShellModels*()> model, QObject* parent)
    : QObject(parent), model_(std::move(model)) {}

namespace {
// A session runs, or one is starting: a continuation has already written its "resume" before its audio
// starts, and ending the program then would leave the lesson's log with a session that never ends.
bool sessionOn(const ShellModels* model) { return model && (model->running() || model->starting()); }
} // namespace

LessonQuitGuard::Reply LessonQuitGuard::shouldTerminate(Origin origin) {
    ShellModels* model = model_ ? model_() : nullptr;
    if (!sessionOn(model)) return Reply::now;
    if (asking_ || stopping_) return Reply::cancel;
    if (origin == Origin::system) {
        stopping_ = true;
        diag("app", QStringLiteral("系统注销 / 关机：先正常结束听课再退出"));
        QPointer<LessonQuitGuard> self(this);
        model->finishSession([self] {
            if (!self) return;
            self->stopping_ = false;
            if (self->proceed) self->proceed();
        });
        return Reply::later;
    }
    diag("app", QStringLiteral("听课中要退出：先确认"));
    QPointer<ShellModels> guarded(model);
    confirm(preferredWindow(), quitDetail, [this, guarded](bool stop) {
        if (!stop || !guarded) return;
        finish(guarded, [this] {
            if (terminateAgain) terminateAgain();
        });
    });
    return Reply::cancel;
}

bool LessonQuitGuard::shouldClose(QWidget* window, ShellModels* model, std::function<void()> close) {
    if (!sessionOn(model) || otherVisibleMainWindows(window) > 0) return true;
    if (asking_ || stopping_) return false;
    diag("app", QStringLiteral("听课中要关主窗口：先确认"));
    QPointer<ShellModels> guarded(model);
    confirm(window, closeDetail, [this, guarded, close = std::move(close)](bool stop) {
        if (!stop) return;
        if (!guarded) {
            if (close) close();
            return;
        }
        finish(guarded, close);
    });
    return false;
}

void LessonQuitGuard::registerMainWindow(QWidget* window) {
    mainWindows_.removeAll(nullptr);
    if (window && !mainWindows_.contains(window)) mainWindows_.append(window);
}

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
        if (w->parentWidget() && w->parentWidget()->window() == window) return true;
    }
    return false;
}

QWidget* LessonQuitGuard::preferredWindow() const {
    if (QWidget* key = QApplication::activeWindow()) {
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

void LessonQuitGuard::confirm(QWidget* on, const QString& detail, std::function<void(bool)> answer) {
    asking_ = true;
    const bool sheet = on && on->isVisible() && !hasAttachedSheet(on);
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Quindora"), message, QMessageBox::NoButton,
                                sheet ? on : nullptr);
    box->setInformativeText(keepWordsWhole(detail)); // its narrow column breaks only between words
    QPushButton* stop = box->addButton(QStringLiteral("结束并保存"), QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    stop->setObjectName(stopButtonName);
    cancel->setObjectName(cancelButtonName);
    box->setDefaultButton(stop);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // A Return still held from "退出 Quindora" chosen in the menu would answer it at once.
    takeOnlyFreshKeys(box);

    QPointer<LessonQuitGuard> self(this);
    auto done = [self, box, stop, answer = std::move(answer)] {
        const bool confirmed = box->clickedButton() == stop;
        if (!self) return;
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
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    Q_EMIT confirmationShown(box);
    box->exec();
    done();
    box->deleteLater();
}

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
