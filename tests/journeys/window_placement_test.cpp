// Under a real window manager (openbox on a virtual X screen of 1440×900 at 150 %, see the tests'
// CMakeLists), which places a window itself unless the program says where: the vocabulary book and the
// "导入 PDF" file chooser open over the middle of the main window, not in the screen's corner; the book
// closes with Ctrl+W; the chooser speaks Chinese (Qt's own texts) and starts in the documents folder.
#include "journey_fixture.h"

#include "canvas_screen/canvas_view.h"
#include "window/main_view.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QToolButton>
#include <QWindow>
#include <QtTest/QTest>

using namespace pelmor;
using namespace journey;

namespace {

using WindowPlacement = JourneyTest;

// Shown, and framed by the window manager.
bool framed(QWidget* w) {
    return QTest::qWaitForWindowExposed(w) && waitUntil([&] { return !w->windowHandle()->frameMargins().isNull(); }, 5000);
}

// `w` lies over the middle of `over`, as far as the screen lets it.
void expectOver(QWidget* w, QWidget* over) {
    const QRect area = w->screen()->availableGeometry();
    const QPoint offset = w->geometry().center() - over->geometry().center();
    EXPECT_LE(std::abs(offset.x()), 4) << w->objectName().toStdString() << " opens at x " << w->x() << ", not over its window";
    EXPECT_TRUE(std::abs(offset.y()) <= 4 || w->frameGeometry().top() <= area.top() + 4 || w->frameGeometry().bottom() >= area.bottom() - 4)
        << w->objectName().toStdString() << " opens at y " << w->y() << ", not over its window";
    EXPECT_TRUE(area.contains(w->frameGeometry())) << w->objectName().toStdString() << " runs off the screen";
}

// The screen as the user sees it, frames included, when PELMOR_JOURNEY_SHOTS names a folder.
void shot(QWidget* w, const QString& file) {
    const QString dir = qEnvironmentVariable("PELMOR_JOURNEY_SHOTS");
    if (dir.isEmpty()) return;
    QTest::qWait(300);
    QDir().mkpath(dir);
    w->screen()->grabWindow(0).save(dir + QLatin1Char('/') + file);
}

TEST_F(WindowPlacement, UnderAWindowManagerTheBookAndTheFileChooserOpenOverTheirWindow) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server with a window manager";
    const QString name = QStringLiteral("2026-03-09 1400 Compilers");
    storeLesson(lesson(name), {sentence(1, "Parsing turns tokens into a tree.")});
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    ASSERT_TRUE(QDir().mkpath(documents));
    launch({}, false);
    ASSERT_TRUE(framed(window)) << "no window manager framed the window";
    openFromHistory(name);
    ASSERT_TRUE(canvas());

    // The vocabulary book, closed with Ctrl+W.
    click(window->mainView()->vocabularyButton());
    QWidget* book = window->shownSheet();
    ASSERT_TRUE(book);
    ASSERT_TRUE(framed(book));
    expectOver(book, window);
    shot(book, QStringLiteral("wm-vocabulary-book.png"));
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == book; }));
    QTest::keySequence(book, QKeySequence(Qt::CTRL | Qt::Key_W));
    EXPECT_TRUE(waitUntil([&] { return !window->shownSheet(); })) << "Ctrl+W leaves the vocabulary book open";

    // The file chooser of "导入 PDF".
    auto* deckButton = canvas()->findChild<QToolButton*>(QStringLiteral("canvas-deck"));
    ASSERT_TRUE(deckButton);
    click(deckButton);
    QFileDialog* chooser = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (chooser = shown<QFileDialog>(QStringLiteral("canvas-pdf-chooser"))); }));
    ASSERT_TRUE(framed(chooser));
    expectOver(chooser, window);
    shot(chooser, QStringLiteral("wm-pdf-chooser.png"));
    EXPECT_EQ(QDir(chooser->directory()).canonicalPath(), QDir(documents).canonicalPath())
        << "the chooser starts in " << chooser->directory().path().toStdString();
    auto* lookIn = chooser->findChild<QLabel*>(QStringLiteral("lookInLabel"));
    ASSERT_TRUE(lookIn);
    EXPECT_EQ(lookIn->text(), QStringLiteral("查找范围："));
    auto* buttons = chooser->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    ASSERT_TRUE(buttons && buttons->button(QDialogButtonBox::Open) && buttons->button(QDialogButtonBox::Cancel));
    EXPECT_TRUE(buttons->button(QDialogButtonBox::Open)->text().startsWith(QStringLiteral("打开")))
        << buttons->button(QDialogButtonBox::Open)->text().toStdString();
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
    QTest::keyClick(chooser, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !shown<QFileDialog>(); }));
}

} // namespace
