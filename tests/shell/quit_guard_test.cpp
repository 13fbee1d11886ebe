// The quit and close guards over stand-in models and real offscreen windows: when they ask, where the
// confirmation appears, what each answer does, and the flags that keep a second request out.
#include "app/app_delegate.h"
#include "app/main_window.h"
#include "app/quit_guard.h"
#include "fake_models.h"
#include "test_support.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

using namespace pelmor;
using shelltest::FakeModels;
using testsupport::StderrCapture;
using testsupport::waitUntil;
using Reply = LessonQuitGuard::Reply;
using Origin = LessonQuitGuard::Origin;

namespace {

struct Guarded {
    FakeModels models;
    LessonQuitGuard guard{[this] { return &models; }};
    int proceeded = 0;
    int terminateAgain = 0;
    std::vector<QMessageBox*> shown;

    Guarded() {
        guard.proceed = [this] { ++proceeded; };
        guard.terminateAgain = [this] { ++terminateAgain; };
        QObject::connect(&guard, &LessonQuitGuard::confirmationShown, [this](QMessageBox* box) { shown.push_back(box); });
    }
};

// A plain titled window registered as a main window.
std::unique_ptr<QWidget> mainWindow(LessonQuitGuard& guard) {
    auto w = std::make_unique<QWidget>();
    w->setWindowTitle(QStringLiteral("Quindora"));
    w->resize(400, 300);
    w->show();
    guard.registerMainWindow(w.get());
    return w;
}

QPushButton* button(QMessageBox* box, const QString& name) { return box->findChild<QPushButton*>(name); }

} // namespace

TEST(QuitGuard, WithoutASessionOrModelsTheProgramQuitsAtOnce) {
    Guarded g;
    EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::now);
    EXPECT_EQ(g.guard.shouldTerminate(Origin::system), Reply::now);
    LessonQuitGuard orphan([] { return static_cast<ShellModels*>(nullptr); });
    EXPECT_EQ(orphan.shouldTerminate(Origin::user), Reply::now);
    EXPECT_TRUE(g.shown.empty());
}

TEST(QuitGuard, QuittingDuringASessionAsksOnAWindowSheetAndEachAnswerDoesItsPart) {
    Guarded g;
    g.models.isRunning = true;
    auto window = mainWindow(g.guard);
    QApplication::setActiveWindow(window.get());

    StderrCapture capture;
    EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::cancel);
    ASSERT_EQ(g.shown.size(), 1u);
    QMessageBox* box = g.shown[0];
    EXPECT_EQ(box->text(), QStringLiteral("正在听课，先结束并保存？"));
    EXPECT_EQ(QString(box->informativeText()).remove(QChar(0x2060)), QStringLiteral("会先结束听课，保存逐字稿、录音和卡片，然后退出 Quindora。")); // as drawn
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->parentWidget(), window.get());
    EXPECT_TRUE(LessonQuitGuard::hasAttachedSheet(window.get()));
    QPushButton* stop = button(box, QStringLiteral("quit-confirm-stop"));
    QPushButton* cancel = button(box, QStringLiteral("quit-confirm-cancel"));
    ASSERT_TRUE(stop && cancel);
    EXPECT_EQ(stop->text(), QStringLiteral("结束并保存"));
    EXPECT_EQ(cancel->text(), QStringLiteral("取消"));
    EXPECT_EQ(box->defaultButton(), stop);
    EXPECT_EQ(box->escapeButton(), cancel);

    // A second request while the question is up is refused without a second question.
    EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::cancel);
    EXPECT_EQ(g.guard.shouldTerminate(Origin::system), Reply::cancel);
    EXPECT_EQ(g.shown.size(), 1u);

    cancel->click();
    EXPECT_FALSE(g.guard.asking());
    EXPECT_TRUE(g.models.isRunning);
    EXPECT_EQ(g.models.finishCalls, 0);
    EXPECT_EQ(g.terminateAgain, 0);

    // Asked again: this time the session is ended, and then the program asks to quit again.
    ShellModels::Done pending;
    g.models.onFinish = [&](ShellModels::Done done) { pending = std::move(done); };
    EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::cancel);
    ASSERT_EQ(g.shown.size(), 2u);
    button(g.shown[1], QStringLiteral("quit-confirm-stop"))->click();
    EXPECT_EQ(g.models.finishCalls, 1);
    EXPECT_TRUE(g.guard.stopping());
    EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::cancel); // while the session is being ended
    EXPECT_EQ(g.shown.size(), 2u);
    g.models.isRunning = false;
    pending();
    EXPECT_FALSE(g.guard.stopping());
    EXPECT_EQ(g.terminateAgain, 1);
    EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::now);
    const QByteArray err = capture.finish();
    EXPECT_TRUE(err.contains("[app] 听课中要退出：先确认\n"));
    EXPECT_TRUE(err.contains("[app] 确认结束并保存：正常 stop\n"));
}

TEST(QuitGuard, ASystemQuitAsksNobodyAndProceedsOnceTheSessionHasEnded) {
    Guarded g;
    g.models.isRunning = true;
    auto window = mainWindow(g.guard);
    ShellModels::Done pending;
    g.models.onFinish = [&](ShellModels::Done done) { pending = std::move(done); };
    StderrCapture capture;
    EXPECT_EQ(g.guard.shouldTerminate(Origin::system), Reply::later);
    EXPECT_TRUE(g.shown.empty());
    EXPECT_EQ(g.guard.shouldTerminate(Origin::system), Reply::cancel); // a second signal
    EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::cancel);
    EXPECT_EQ(g.proceeded, 0);
    g.models.isRunning = false;
    pending();
    EXPECT_EQ(g.proceeded, 1);
    EXPECT_EQ(g.models.finishCalls, 1);
    EXPECT_TRUE(capture.finish().contains("[app] 系统注销 / 关机：先正常结束听课再退出\n"));
}

TEST(QuitGuard, TheQuestionGoesToAFreeWindowOrRunsModally) {
    Guarded g;
    g.models.isRunning = true;
    auto first = mainWindow(g.guard);
    auto second = mainWindow(g.guard);
    // The active window already shows a sheet: the question goes to the first free main window.
    QDialog sheet(second.get());
    sheet.setWindowModality(Qt::WindowModal);
    sheet.show();
    QApplication::setActiveWindow(second.get());
    EXPECT_EQ(g.guard.preferredWindow(), first.get());
    g.guard.shouldTerminate(Origin::user);
    ASSERT_EQ(g.shown.size(), 1u);
    EXPECT_EQ(g.shown[0]->parentWidget(), first.get());
    button(g.shown[0], QStringLiteral("quit-confirm-cancel"))->click();

    // Every main window carries a sheet: the question runs modally and its answer comes before the
    // guard returns.
    sheet.close();
    first->hide();
    QDialog other(second.get());
    other.setWindowModality(Qt::WindowModal);
    other.show();
    QObject::connect(&g.guard, &LessonQuitGuard::confirmationShown, [](QMessageBox* box) {
        QTimer::singleShot(0, box, [box] { box->findChild<QPushButton*>(QStringLiteral("quit-confirm-stop"))->click(); });
    });
    EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::cancel);
    ASSERT_EQ(g.shown.size(), 2u);
    EXPECT_EQ(g.models.finishCalls, 1);
    EXPECT_EQ(g.terminateAgain, 1); // already asked again, before the cancel above was returned
}

TEST(QuitGuard, ClosingTheLastVisibleMainWindowDuringASessionAsksAndClosesAfterTheEnd) {
    Guarded g;
    g.models.isRunning = true;
    MainWindow::Hooks hooks;
    auto* a = new MainWindow(g.models, g.guard, hooks);
    auto* b = new MainWindow(g.models, g.guard, hooks);
    a->show();
    b->show();
    QPointer<MainWindow> pa(a), pb(b);

    // Another main window still shows the lesson: this one closes without a question.
    EXPECT_TRUE(a->close());
    ASSERT_TRUE(waitUntil([&] { return pa.isNull(); }));
    EXPECT_TRUE(g.shown.empty());

    StderrCapture capture;
    EXPECT_FALSE(b->close());
    EXPECT_TRUE(b->isVisible());
    ASSERT_EQ(g.shown.size(), 1u);
    EXPECT_EQ(g.shown[0]->parentWidget(), b);
    EXPECT_EQ(QString(g.shown[0]->informativeText()).remove(QChar(0x2060)), QStringLiteral("会先结束听课，保存逐字稿、录音和卡片，再关闭窗口。"));
    EXPECT_FALSE(b->close()); // refused silently while the question is up
    EXPECT_EQ(g.shown.size(), 1u);
    button(g.shown[0], QStringLiteral("quit-confirm-stop"))->click();
    ASSERT_TRUE(waitUntil([&] { return pb.isNull(); }));
    EXPECT_EQ(g.models.finishCalls, 1);
    EXPECT_FALSE(g.models.isRunning);
    EXPECT_TRUE(capture.finish().contains("[app] 听课中要关主窗口：先确认\n"));
}

TEST(QuitGuard, DecliningTheCloseQuestionKeepsTheWindowAndTheSession) {
    Guarded g;
    g.models.isRunning = true;
    auto* w = new MainWindow(g.models, g.guard, {});
    w->show();
    QPointer<MainWindow> pw(w);
    EXPECT_FALSE(w->close());
    ASSERT_EQ(g.shown.size(), 1u);
    button(g.shown[0], QStringLiteral("quit-confirm-cancel"))->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(pw && pw->isVisible());
    EXPECT_TRUE(g.models.isRunning);
    g.models.isRunning = false;
    EXPECT_TRUE(w->close()); // no session: closes at once
}

// Content the disk refused, with no session: a quit first gives the saves to the disk once more. When
// they land it goes ahead without a question; when they are refused again the user is asked, naming
// what would be lost, "留下" (the default) keeps the program, "退出，丢掉这些内容" quits.
TEST(QuitGuard, QuittingOverContentNotSavedTriesOnceMoreThenAsksNamingIt) {
    Guarded g;
    auto window = mainWindow(g.guard);
    QApplication::setActiveWindow(window.get());
    const QString canvas = QStringLiteral("画布上最近的改动：画布写不进去（写入 canvas.json 失败（No space left on device））");
    const QString markdown = QStringLiteral("Markdown 逐字稿（transcript.md）：Markdown 逐字稿写不进去（No space left on device）");

    // Nothing outstanding: at once, nothing tried.
    EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::now);
    EXPECT_EQ(g.models.savedAgain, 0);

    // The save tried again lands: the quit goes ahead once it did, and nobody is asked.
    g.models.outstanding = true;
    g.models.lost = {canvas};
    std::function<void()> landing;
    g.models.onSaveAgain = [&](std::function<void()> landed) { landing = std::move(landed); };
    EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::later);
    EXPECT_TRUE(g.guard.saving());
    EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::cancel); // a second quit while it is tried
    EXPECT_EQ(g.models.savedAgain, 1);
    g.models.lost.clear();
    landing();
    EXPECT_FALSE(g.guard.saving());
    EXPECT_EQ(g.proceeded, 1);
    EXPECT_TRUE(g.shown.empty());

    // Refused again: the question, naming each thing lost.
    g.models.lost = {canvas, markdown};
    g.models.onSaveAgain = FakeModels().onSaveAgain;
    StderrCapture capture;
    EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::later);
    EXPECT_EQ(g.models.savedAgain, 2);
    ASSERT_TRUE(waitUntil([&] { return g.shown.size() == 1u; }));
    QMessageBox* box = g.shown[0];
    EXPECT_EQ(box->text(), QStringLiteral("有内容没保存，仍然退出？"));
    EXPECT_EQ(box->parentWidget(), window.get());
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    const QString detail = QString(box->informativeText()).remove(QChar(0x2060));
    EXPECT_TRUE(detail.contains(QStringLiteral("· ") + canvas)) << detail.toStdString();
    EXPECT_TRUE(detail.contains(QStringLiteral("· ") + markdown)) << detail.toStdString();
    EXPECT_TRUE(detail.contains(QStringLiteral("现在退出，这些内容就丢了。"))) << detail.toStdString();
    QPushButton* lose = button(box, QStringLiteral("quit-unsaved-lose"));
    QPushButton* stay = button(box, QStringLiteral("quit-unsaved-stay"));
    ASSERT_TRUE(lose && stay);
    EXPECT_EQ(lose->text(), QStringLiteral("退出，丢掉这些内容"));
    EXPECT_EQ(stay->text(), QStringLiteral("留下"));
    EXPECT_EQ(box->defaultButton(), stay); // Return keeps the program
    EXPECT_EQ(box->escapeButton(), stay);
    EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::cancel); // while it is up
    stay->click();
    EXPECT_FALSE(g.guard.asking());
    EXPECT_EQ(g.proceeded, 1);

    // Asked again, and the loss accepted: the quit goes ahead, and a later request does not ask.
    EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::later);
    ASSERT_TRUE(waitUntil([&] { return g.shown.size() == 2u; }));
    EXPECT_EQ(g.models.savedAgain, 3);
    button(g.shown[1], QStringLiteral("quit-unsaved-lose"))->click();
    EXPECT_EQ(g.proceeded, 2);
    EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::now);
    EXPECT_TRUE(capture.finish().contains("[app] 有内容没保存时要退出：先确认\n"));
}

// A save merely on its way (none refused yet) does not hold the window: a quit lets the windows go at once
// and ends once the save lands; only when it is refused do they come back, with the question on them.
// With a save already refused the windows stay while it is tried again, since the question most likely follows.
TEST(QuitGuard, ASaveOnItsWayLetsTheWindowsGoAtOnceAndTheyComeBackOnlyToAsk) {
    const QString canvas = QStringLiteral("画布上最近的改动：画布写不进去（写入 canvas.json 失败（No space left on device））");
    Guarded g;
    auto window = mainWindow(g.guard);
    QApplication::setActiveWindow(window.get());
    int hides = 0, shows = 0;
    g.guard.hideWindows = [&] {
        ++hides;
        window->hide();
    };
    g.guard.showWindows = [&] {
        ++shows;
        window->show();
    };
    std::function<void()> landing;
    g.models.onSaveAgain = [&](std::function<void()> landed) { landing = std::move(landed); };
    g.models.outstanding = true;

    // Lands: the windows went before it, and the quit goes ahead without them coming back.
    EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::later);
    EXPECT_FALSE(window->isVisible());
    landing();
    EXPECT_EQ(g.proceeded, 1);
    EXPECT_EQ(shows, 0);
    EXPECT_TRUE(g.shown.empty());

    // Refused on its way: the window comes back and carries the question.
    window->show();
    EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::later);
    EXPECT_FALSE(window->isVisible());
    g.models.lost = {canvas};
    landing();
    EXPECT_EQ(shows, 1);
    ASSERT_TRUE(waitUntil([&] { return g.shown.size() == 1u; }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(g.shown[0]->parentWidget(), window.get());
    button(g.shown[0], QStringLiteral("quit-unsaved-stay"))->click();
    EXPECT_EQ(g.proceeded, 1);
    EXPECT_TRUE(window->isVisible());

    // Already refused: tried again with the window standing.
    EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::later);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(hides, 2);
    landing();
    ASSERT_TRUE(waitUntil([&] { return g.shown.size() == 2u; }));
    button(g.shown[1], QStringLiteral("quit-unsaved-lose"))->click();
    EXPECT_EQ(g.proceeded, 2);
}

// A quit nobody answers (a termination signal, the end of an unattended run) tries the saves once more
// and says on standard error what was lost, then goes ahead; also when it comes while the question is up
// or while the saves are tried for the user's quit.
TEST(QuitGuard, AQuitNobodyAnswersTriesOnceAndSaysWhatWasLost) {
    const QString canvas = QStringLiteral("画布上最近的改动：画布写不进去（写入 canvas.json 失败（No space left on device））");
    const QString said = QStringLiteral("[app] 退出时又存了一次，还是没存进去，丢了：") + canvas + u'\n';
    for (const Origin origin : {Origin::system, Origin::run}) {
        Guarded g;
        auto window = mainWindow(g.guard);
        g.models.outstanding = true;
        g.models.lost = {canvas};
        StderrCapture capture;
        EXPECT_EQ(g.guard.shouldTerminate(origin), Reply::later);
        EXPECT_EQ(g.models.savedAgain, 1);
        ASSERT_TRUE(waitUntil([&] { return g.proceeded == 1; }));
        EXPECT_TRUE(g.shown.empty());
        EXPECT_TRUE(QString::fromUtf8(capture.finish()).contains(said));
    }

    // A signal while the user's question is up.
    {
        Guarded g;
        auto window = mainWindow(g.guard);
        QApplication::setActiveWindow(window.get());
        g.models.outstanding = true;
        g.models.lost = {canvas};
        g.guard.shouldTerminate(Origin::user);
        ASSERT_TRUE(waitUntil([&] { return g.shown.size() == 1u; }));
        StderrCapture capture;
        EXPECT_EQ(g.guard.shouldTerminate(Origin::system), Reply::later);
        EXPECT_EQ(g.models.savedAgain, 2);
        ASSERT_TRUE(waitUntil([&] { return g.proceeded == 1; }));
        EXPECT_TRUE(QString::fromUtf8(capture.finish()).contains(said));
    }

    // A signal while the saves are tried for the user's quit: no question after them.
    {
        Guarded g;
        auto window = mainWindow(g.guard);
        g.models.outstanding = true;
        g.models.lost = {canvas};
        std::function<void()> landing;
        g.models.onSaveAgain = [&](std::function<void()> landed) { landing = std::move(landed); };
        EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::later);
        EXPECT_EQ(g.guard.shouldTerminate(Origin::system), Reply::later);
        EXPECT_EQ(g.models.savedAgain, 1);
        StderrCapture capture;
        landing();
        EXPECT_TRUE(g.shown.empty());
        EXPECT_EQ(g.proceeded, 1);
        EXPECT_TRUE(QString::fromUtf8(capture.finish()).contains(said));
    }
}

// A session and content not saved: the session question first; its end saves what it can, and only
// what it could not is asked about. A system quit ends the session, tries once more and goes ahead.
TEST(QuitGuard, WithASessionTheSessionIsEndedFirstAndOnlyWhatStaysUnsavedIsAskedAbout) {
    const QString canvas = QStringLiteral("画布上最近的改动：画布写不进去（写入 canvas.json 失败（No space left on device））");
    {
        Guarded g;
        auto window = mainWindow(g.guard);
        QApplication::setActiveWindow(window.get());
        g.guard.terminateAgain = [&] {
            ++g.terminateAgain;
            if (g.guard.shouldTerminate(Origin::user) == Reply::now) ++g.proceeded;
        };
        g.models.isRunning = true;
        g.models.outstanding = true;
        g.models.lost = {canvas};
        EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::cancel);
        ASSERT_EQ(g.shown.size(), 1u);
        EXPECT_EQ(g.shown[0]->text(), QStringLiteral("正在听课，先结束并保存？"));
        EXPECT_EQ(g.models.savedAgain, 0); // not before the session's end
        button(g.shown[0], QStringLiteral("quit-confirm-stop"))->click();
        EXPECT_EQ(g.models.finishCalls, 1);
        EXPECT_EQ(g.models.savedAgain, 1);
        ASSERT_TRUE(waitUntil([&] { return g.shown.size() == 2u; }));
        EXPECT_EQ(g.shown[1]->text(), QStringLiteral("有内容没保存，仍然退出？"));
        button(g.shown[1], QStringLiteral("quit-unsaved-lose"))->click();
        EXPECT_EQ(g.proceeded, 1);
    }
    {
        Guarded g;
        g.models.isRunning = true;
        g.models.outstanding = true;
        g.models.lost = {canvas};
        StderrCapture capture;
        EXPECT_EQ(g.guard.shouldTerminate(Origin::system), Reply::later);
        EXPECT_EQ(g.models.finishCalls, 1);
        EXPECT_EQ(g.models.savedAgain, 1);
        ASSERT_TRUE(waitUntil([&] { return g.proceeded == 1; }));
        EXPECT_TRUE(g.shown.empty());
        EXPECT_TRUE(capture.finish().contains("丢了："));
    }
}

// Closing the last main window over content the disk refused: tried once more, then asked on that window;
// "留下" keeps it, "关闭，丢掉这些内容" closes it. A window that is not the last closes at once; a save that
// lands closes it without a question.
TEST(QuitGuard, ClosingTheLastMainWindowOverContentNotSavedAsksOnIt) {
    Guarded g;
    g.models.outstanding = true;
    g.models.lost = {QStringLiteral("画布上最近的改动：画布写不进去（写入 canvas.json 失败（No space left on device））")};
    auto* a = new MainWindow(g.models, g.guard, {});
    auto* b = new MainWindow(g.models, g.guard, {});
    a->show();
    b->show();
    QPointer<MainWindow> pa(a), pb(b);
    EXPECT_TRUE(a->close());
    ASSERT_TRUE(waitUntil([&] { return pa.isNull(); }));
    EXPECT_EQ(g.models.savedAgain, 0);

    EXPECT_FALSE(b->close());
    EXPECT_EQ(g.models.savedAgain, 1);
    ASSERT_TRUE(waitUntil([&] { return g.shown.size() == 1u; }));
    EXPECT_EQ(g.shown[0]->text(), QStringLiteral("有内容没保存，仍然关闭窗口？"));
    EXPECT_EQ(g.shown[0]->parentWidget(), b);
    EXPECT_TRUE(QString(g.shown[0]->informativeText()).remove(QChar(0x2060)).contains(QStringLiteral("关闭这个窗口会退出 Quindora，这些内容就丢了。")));
    EXPECT_EQ(button(g.shown[0], QStringLiteral("quit-unsaved-lose"))->text(), QStringLiteral("关闭，丢掉这些内容"));
    button(g.shown[0], QStringLiteral("quit-unsaved-stay"))->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(pb && pb->isVisible());

    EXPECT_FALSE(b->close());
    ASSERT_TRUE(waitUntil([&] { return g.shown.size() == 2u; }));
    button(g.shown[1], QStringLiteral("quit-unsaved-lose"))->click();
    ASSERT_TRUE(waitUntil([&] { return pb.isNull(); }));
    // The quit that follows the last window asks nothing more.
    EXPECT_EQ(g.guard.shouldTerminate(Origin::user), Reply::now);

    // A save that lands on the try: closes without a question.
    Guarded h;
    h.models.outstanding = true;
    auto* c = new MainWindow(h.models, h.guard, {});
    c->show();
    QPointer<MainWindow> pc(c);
    EXPECT_FALSE(c->close());
    ASSERT_TRUE(waitUntil([&] { return pc.isNull(); }));
    EXPECT_EQ(h.models.savedAgain, 1);
    EXPECT_TRUE(h.shown.empty());
}

TEST(MainWindow, ShowsTheLessonAndDrivesItsButtons) {
    FakeModels models;
    LessonQuitGuard guard([&] { return &models; });
    int firstShown = 0, updates = 0;
    MainWindow::Hooks hooks;
    hooks.firstShown = [&] { ++firstShown; };
    hooks.checkForUpdates = [&] { ++updates; };
    MainWindow w(models, guard, hooks);
    w.setAttribute(Qt::WA_DeleteOnClose, false);
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Quindora"));
    EXPECT_EQ(w.minimumSize(), QSize(900, 640));
    EXPECT_EQ(w.size(), QSize(1100, 720));
    w.show();
    w.hide();
    w.show();
    EXPECT_EQ(firstShown, 1);
    EXPECT_TRUE(w.startButton()->isEnabled());
    EXPECT_FALSE(w.endButton()->isEnabled());
    w.startButton()->click();
    EXPECT_EQ(models.microphoneStart, std::optional<bool>(false));
    EXPECT_FALSE(w.startButton()->isEnabled());
    EXPECT_TRUE(w.endButton()->isEnabled());
    models.statusText = QStringLiteral("正在听课…");
    Q_EMIT models.statusChanged();
    EXPECT_EQ(w.statusLabel()->text(), QStringLiteral("正在听课…"));
    w.endButton()->click();
    EXPECT_EQ(models.finishCalls, 1);
    EXPECT_EQ(w.versionButton()->toolTip(), QStringLiteral("当前版本，点一下检查更新"));
    w.versionButton()->click();
    EXPECT_EQ(updates, 1);
}

TEST(AppDelegate, OpensAMainWindowThroughTheMenuOnlyWhenNoneIsVisible) {
    QMenu app(QStringLiteral("Quindora")), file(QStringLiteral("文件"));
    app.addAction(QStringLiteral("关于"));
    int opened = 0;
    QAction* newWindow = file.addAction(QStringLiteral("新建窗口"));
    QObject::connect(newWindow, &QAction::triggered, [&] { ++opened; });
    AppDelegate delegate;
    delegate.mainMenu = [&] { return QList<QMenu*>{&app, &file}; };
    EXPECT_EQ(AppDelegate::findCommand({&app, &file}, QStringLiteral("新建窗口")), newWindow);

    for (QWidget* w : QApplication::topLevelWidgets()) w->hide();
    // A visible panel that cannot become the main window does not count.
    QWidget panel(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    panel.show();
    {
        StderrCapture capture;
        delegate.mainWindowCheck();
        EXPECT_EQ(capture.finish(), QByteArray("[app] 没有主窗口，手动新建\n"));
    }
    EXPECT_EQ(opened, 1);

    QWidget main;
    main.show();
    StderrCapture capture;
    delegate.applicationDidFinishLaunching();
    waitUntil([] { return false; }, AppDelegate::mainWindowCheckMs + 200);
    EXPECT_TRUE(capture.finish().isEmpty());
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(AppDelegate::applicationShouldTerminateAfterLastWindowClosed());
    EXPECT_FALSE(AppDelegate::applicationSupportsSecureRestorableState());
}
