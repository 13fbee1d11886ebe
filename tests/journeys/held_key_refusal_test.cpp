// A stranger's slide deck imported as a student does it on a real X screen under a window manager: the
// program started with "--open" on the lesson, "导入 PDF", the path in the Qt file chooser, and Return
// pressed on the keyboard through the X server and held a moment, as a hand does. The server repeats a
// held key as fresh presses, to whichever window has the focus: the window that comes up next is the
// alert "无法导入讲义". It shows, with its reason, and stays while the key is held and after it is let
// go, until a key pressed while it shows answers it; nothing of the deck is left.
#include "journey_fixture.h"
#include "x_keyboard.h"

#include "../canvas_screen/deck_fixtures.h"

#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "session/lesson_model.h"

#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QToolButton>
#include <QWindow>
#include <QtTest/QTest>

#include <chrono>
#include <cstdio>
#include <functional>

using namespace pelmor;
using namespace journey;

namespace {

constexpr std::uint32_t kReturnKeysym = 0xff0d;

// Counts the presses of Return the platform delivers while it lives, and those of them delivered to
// the window of a message box.
class ReturnPresses : public QObject {
public:
    ReturnPresses() { qApp->installEventFilter(this); }
    int all = 0;
    int atAlert = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || !event->spontaneous() || !qobject_cast<QWindow*>(watched) ||
            static_cast<QKeyEvent*>(event)->key() != Qt::Key_Return)
            return false;
        ++all;
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box && box->windowHandle() == watched) ++atAlert;
        return false;
    }
};

struct HeldKeyImport {
    const char* what;
    std::function<QByteArray()> bytes;
    QStringList texts; // what the alert may say (which limit stops a worker first depends on the machine)
};

void PrintTo(const HeldKeyImport& c, std::ostream* out) { *out << c.what; }

constexpr const char* kHeldKeyCases[] = {"PageTreeLoop", "TooManyPages"};

class HostileDeckHeldKey : public JourneyTest, public ::testing::WithParamInterface<HeldKeyImport> {};

} // namespace

TEST_P(HostileDeckHeldKey, TheRefusalStaysUntilAKeyPressedWhileItShowsAnswersIt) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server with a window manager";
    const HeldKeyImport& c = GetParam();
    const QString name = QStringLiteral("2026-03-13 0800 Sampling");
    storeLesson(lesson(name), {sentence(1, "Aliasing folds high frequencies down.")});
    const QString file = QDir::cleanPath(root() + QStringLiteral("/../refused.pdf"));
    ASSERT_TRUE(decktest::writeBytes(file, c.bytes()));
    Watchdog watchdog(c.what, std::chrono::seconds(400));

    launch({QStringLiteral("--open"), lesson(name)}, false);
    ASSERT_TRUE(framed(window)) << "no window manager framed the window";
    app->launched();
    ASSERT_TRUE(waitUntil([&] { return openFolder() == lesson(name) && canvas() && canvasShowsLesson(); }, 60000))
        << "the lesson of --open did not open";
    XKeyboard keys;
    ASSERT_TRUE(keys.available()) << "the X server has no test extension";
    const std::uint8_t returnKey = keys.keycode(kReturnKeysym);
    ASSERT_NE(returnKey, 0) << "no key of the X server types Return";

    // "导入 PDF" opens the chooser, which the window manager gives the keyboard.
    auto* deckButton = canvas()->findChild<QToolButton*>(QStringLiteral("canvas-deck"));
    ASSERT_TRUE(deckButton);
    QFileDialog* chooser = openPdfChooser(deckButton);
    ASSERT_TRUE(chooser);
    ASSERT_TRUE(framed(chooser));
    ASSERT_TRUE(waitUntil([&] { return chooser->isActiveWindow(); })) << "the chooser never got the keyboard";
    auto* field = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(field);
    QGuiApplication::clipboard()->setText(file);
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);

    ReturnPresses presses;
    QElapsedTimer sinceReturn;
    QPointer<QMessageBox> alert;
    {
        HeldKey held(keys, returnKey);
        sinceReturn.start();
        ASSERT_TRUE(waitUntil([&] { return !shown<QFileDialog>(); })) << "Return did not choose the file";
        ASSERT_TRUE(waitUntil([&] { return !canvas()->content()->importing(); }, 300000)) << "the import never ended";
        std::printf("%s: refused after %.1f s\n", c.what, sinceReturn.elapsed() / 1000.0);
        // Held on past the server's repeat delay: its repeats reach the alert.
        QTest::qWait(1500);
        alert = shown<QMessageBox>();
        ASSERT_TRUE(alert) << "no alert shows the refusal (a key held since before it showed answered it)";
        EXPECT_GT(presses.atAlert, 0) << "the held key's repeats never reached the alert: it shows nothing here ("
                                      << presses.all << " presses of Return in all)";
    }
    QTest::qWait(300);
    ASSERT_TRUE(alert && alert->isVisible()) << "letting the held key go answered the alert";
    EXPECT_EQ(alert->windowTitle(), QStringLiteral("无法导入讲义"));
    EXPECT_TRUE(c.texts.contains(alert->text())) << alert->text().toStdString();
    EXPECT_TRUE(alert->isActiveWindow());

    // A key pressed while it shows answers it.
    keys.press(returnKey);
    keys.release(returnKey);
    EXPECT_TRUE(waitUntil([&] { return !shown<QMessageBox>(); })) << "Return pressed at the alert did not answer it";
    EXPECT_FALSE(model().canvas().deck);
    EXPECT_TRUE(QDir(lesson(name))
                    .entryList({QStringLiteral(".deck-import-*"), QStringLiteral("deck*")},
                               QDir::AllEntries | QDir::Hidden | QDir::System)
                    .isEmpty());
    EXPECT_TRUE(canvas()->content()->canImport()) << "no second import is offered";
}

INSTANTIATE_TEST_SUITE_P(
    Pdf, HostileDeckHeldKey,
    ::testing::Values(
        // Its 10 s of CPU time, or on a machine too busy to give it that, its 120 s of real time.
        HeldKeyImport{"a page tree containing itself", &decktest::selfContainingPageTree,
                      {QStringLiteral("无法读取 PDF：读取这个文件超出了时间上限：10 秒 CPU 时间，文件可能已损坏。未导入。"),
                       QStringLiteral("无法读取 PDF：读取这个文件超出了时间上限：120 秒内没有完成，文件可能已损坏。未导入。")}},
        HeldKeyImport{"2,001 pages", [] { return decktest::tinyPages(2001); },
                      {QStringLiteral("讲义有 2001 页，超过了能导入的 2000 页上限，未导入。")}}),
    [](const ::testing::TestParamInfo<HeldKeyImport>& info) { return std::string(kHeldKeyCases[info.index]); });
