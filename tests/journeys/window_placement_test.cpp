// Under a real window manager (openbox on a virtual X screen of 1440×900 at 150 %, see the tests'
// CMakeLists), which places a window itself unless the program says where: the vocabulary book and the
// "导入 PDF" file chooser open over the middle of the main window, not in the screen's corner; the book
// closes with Ctrl+W; the chooser speaks Chinese (Qt's own texts) and starts in the documents folder.
// And the first window's frame lies on the screen to the pixel, as the X server has it.
#include "journey_fixture.h"

#include "canvas_screen/canvas_view.h"
#include "window/main_view.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardPaths>
#include <QToolButton>
#include <QWindow>
#include <QtTest/QTest>

using namespace pelmor;
using namespace journey;

namespace {

using WindowPlacement = JourneyTest;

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
    QFileDialog* chooser = openPdfChooser(deckButton);
    ASSERT_TRUE(chooser);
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

namespace {

// The numbers of an X tool's answer about a window: "xprop -id W _NET_FRAME_EXTENTS" gives the frame
// the window manager draws (left, right, top, bottom), "xwininfo -id W" where the window lies, in the
// screen's pixels.
std::vector<int> numbersAfter(const QString& program, const QStringList& arguments, const QString& after) {
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForFinished(10000)) return {};
    std::vector<int> out;
    const QString text = QString::fromLocal8Bit(p.readAllStandardOutput());
    for (const QString& line : text.split(u'\n'))
        if (const qsizetype at = line.indexOf(after); at >= 0) {
            static const QRegularExpression number(QStringLiteral("-?\\d+"));
            for (const QRegularExpressionMatch& m : number.globalMatch(line.mid(at + after.size()))) out.push_back(m.captured().toInt());
        }
    return out;
}

TEST_F(WindowPlacement, UnderAWindowManagerTheFirstWindowsFrameLiesOnTheScreenToThePixel) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server with a window manager";
    launch({}, false);
    ASSERT_TRUE(framed(window)) << "no window manager framed the window";
    const QString id = QString::number(window->windowHandle()->winId());
    // The window refitted once its frame was known; then its frame in pixels, as the server has it.
    std::vector<int> extents, x, y, width, height;
    QTest::qWait(500);
    ASSERT_TRUE(waitUntil([&] {
        extents = numbersAfter(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_FRAME_EXTENTS")}, QStringLiteral("="));
        x = numbersAfter(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}, QStringLiteral("Absolute upper-left X:"));
        y = numbersAfter(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}, QStringLiteral("Absolute upper-left Y:"));
        width = numbersAfter(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}, QStringLiteral("Width:"));
        height = numbersAfter(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}, QStringLiteral("Height:"));
        return extents.size() == 4 && x.size() == 1 && y.size() == 1 && width.size() == 1 && height.size() == 1;
    }, 5000)) << "xprop and xwininfo say nothing about the window";
    const QRect screen(QPoint(), window->screen()->geometry().size() * window->screen()->devicePixelRatio());
    const QRect frame(QPoint(x[0] - extents[0], y[0] - extents[2]),
                      QPoint(x[0] + width[0] - 1 + extents[1], y[0] + height[0] - 1 + extents[3]));
    EXPECT_TRUE(screen.contains(frame)) << "the frame from " << frame.left() << "," << frame.top() << " to " << frame.right()
                                        << "," << frame.bottom() << " runs past a screen of " << screen.width() << "×"
                                        << screen.height() << " pixels (frame " << extents[0] << " " << extents[1] << " "
                                        << extents[2] << " " << extents[3] << ", the window's own "
                                        << window->windowHandle()->frameMargins().left() << " "
                                        << window->windowHandle()->frameMargins().right() << " "
                                        << window->windowHandle()->frameMargins().top() << " "
                                        << window->windowHandle()->frameMargins().bottom() << " points)";
}

} // namespace
