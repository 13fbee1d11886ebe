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
