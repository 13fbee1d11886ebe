// A stranger's slide deck imported as a student does it on a real X screen under a window manager: the
// program started with "--open" on the lesson, "导入 PDF", the path in the Qt file chooser, and Return
// pressed on the keyboard through the X server and held a moment, as a hand does. The server repeats a
// held key as fresh presses, to whichever window has the focus: the window that comes up next is the
// alert "无法导入讲义". It shows, with its reason, and stays while the key is held and after it is let
// go, until a key pressed while it shows answers it; nothing of the deck is left.
//
// The same for the boxes that come from a menu item, which Return chooses as it goes down: the key,
// held a moment, leaves the box the item brings up, until a Return pressed while it shows answers it.
#include "journey_fixture.h"
#include "x_keyboard.h"

#include "../canvas_screen/deck_fixtures.h"

#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "library/history_panel.h"
#include "session/lesson_model.h"

#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHash>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QMessageBox>
#include <QToolButton>
#include <QWindow>
#include <QtTest/QTest>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>

using namespace pelmor;
using namespace journey;

namespace {

constexpr std::uint32_t kReturnKeysym = 0xff0d;

// Counts the presses of Return the platform delivers while it lives, in all and to each window, before
// any filter of the window sees them.
class ReturnPresses : public QObject {
public:
    ReturnPresses() { qApp->installEventFilter(this); }
    int all = 0;
    // Those delivered to the window of `w`.
    int at(const QWidget* w) const { return w && w->windowHandle() ? perWindow_.value(w->windowHandle()) : 0; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* window = qobject_cast<QWindow*>(watched);
        if (event->type() != QEvent::KeyPress || !event->spontaneous() || !window ||
            static_cast<QKeyEvent*>(event)->key() != Qt::Key_Return)
            return false;
        ++all;
        ++perWindow_[window];
        return false;
    }

private:
    QHash<const QWindow*, int> perWindow_;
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
        EXPECT_GT(presses.at(alert), 0) << "the held key's repeats never reached the alert: it shows nothing here ("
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

namespace {

class HeldKeyBoxes;

struct HeldKeyBox {
    const char* name;
    // Brings the window to where the menu opens; gives what opens it.
    std::function<std::function<void()>(HeldKeyBoxes&)> prepare;
    QString item; // the menu item Return chooses
    std::function<QDialog*(HeldKeyBoxes&)> box; // the box the item brings up, once it shows
    std::function<void(HeldKeyBoxes&, QDialog*)> expectShows; // what it says while it shows
    std::function<void(HeldKeyBoxes&)> expectAnswered; // after a Return pressed while it shows
};

void PrintTo(const HeldKeyBox& c, std::ostream* out) { *out << c.name; }

class HeldKeyBoxes : public JourneyTest, public ::testing::WithParamInterface<HeldKeyBox> {
public:
    // Clicks the menu of this title in the window's menu bar.
    void clickMenu(const QString& title) {
        QMenuBar* bar = window->menuBar();
        for (QAction* action : bar->actions())
            if (action->text() == title) return QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(action).center());
        ADD_FAILURE() << "no menu " << title.toStdString();
    }
    // The history panel, with a folder of this name made through its "新建文件夹".
    HistoryPanel* historyWithFolder(const QString& name) {
        panel_ = openHistory();
        if (!panel_) return nullptr;
        click(panel_->newFolderButton());
        if (!waitUntil([&] { return panel_->folderEditor() && panel_->folderEditor()->isVisible(); })) return nullptr;
        auto* field = panel_->folderEditor()->findChild<QLineEdit*>(QStringLiteral("history-folder-name"));
        if (!field) return nullptr;
        QTest::keyClicks(field, name);
        QTest::keyClick(field, Qt::Key_Return);
        if (!waitUntil([&] { return !panel_->folderEditor() && folderRow(name); })) return nullptr;
        return panel_;
    }
    HistoryPanel* panel() const { return panel_; }
    HistoryFolderRow* folderRow(const QString& name) const {
        if (panel_)
            for (HistoryFolderRow* row : panel_->folderRows())
                if (row->title() == name && row->isVisible()) return row;
        return nullptr;
    }
    // Opens the folder's own menu as a right click does; the menu runs its own loop until it closes.
    std::function<void()> folderMenu(const QString& name) {
        return [this, name] {
            HistoryFolderRow* row = folderRow(name);
            if (!row) return ADD_FAILURE() << "no folder " << name.toStdString();
            QContextMenuEvent event(QContextMenuEvent::Mouse, row->rect().center(), row->mapToGlobal(row->rect().center()));
            QApplication::sendEvent(row, &event);
        };
    }

    // The menu of a folder made first through the history panel; none when the folder could not be made.
    std::function<void()> menuOfNewFolder(const QString& name) {
        if (!historyWithFolder(name)) return {};
        return folderMenu(name);
    }

private:
    QPointer<HistoryPanel> panel_;
};

const QString kFolder = QStringLiteral("Markets");

} // namespace

TEST_P(HeldKeyBoxes, AReturnHeldFromTheMenuItemLeavesItsBoxUntilAReturnPressedWhileItShows) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server with a window manager";
    const HeldKeyBox& c = GetParam();
    Watchdog watchdog(c.name, std::chrono::seconds(150));
    launch({}, false);
    ASSERT_TRUE(framed(window)) << "no window manager framed the window";
    XKeyboard keys;
    ASSERT_TRUE(keys.available()) << "the X server has no test extension";
    const std::uint8_t returnKey = keys.keycode(kReturnKeysym);
    ASSERT_NE(returnKey, 0) << "no key of the X server types Return";
    const std::function<void()> open = c.prepare(*this);
    ASSERT_TRUE(open);

    ReturnPresses presses;
    std::optional<HeldKey> held; // let go when the test ends, however it ends
    ASSERT_TRUE(chooseFromMenu(open, c.item, [&](QMenu*) { held.emplace(keys, returnKey); }))
        << "no enabled \"" << c.item.toStdString() << "\"";
    QPointer<QDialog> box;
    ASSERT_TRUE(waitUntil([&] { return (box = c.box(*this)) != nullptr; })) << "the item brought up nothing";
    ASSERT_TRUE(framed(box));
    // Held on past the server's repeat delay: its repeats reach the box.
    QTest::qWait(1500);
    ASSERT_TRUE(box && box->isVisible()) << "the held key answered the box";
    EXPECT_GT(presses.at(box), 0) << "the held key's repeats never reached the box: it shows nothing here ("
                                  << presses.all << " presses of Return in all)";
    held.reset();
    QTest::qWait(300);
    ASSERT_TRUE(box && box->isVisible()) << "letting the held key go answered the box";
    EXPECT_TRUE(box->isActiveWindow());
    c.expectShows(*this, box);

    // A key pressed while it shows answers it.
    keys.press(returnKey);
    keys.release(returnKey);
    EXPECT_TRUE(waitUntil([&] { return !box || !box->isVisible(); })) << "Return pressed at the box did not answer it";
    c.expectAnswered(*this);
}

INSTANTIATE_TEST_SUITE_P(
    Menu, HeldKeyBoxes,
    ::testing::Values(
        // The answer of a check for updates comes at once in a build that names no update feed.
        HeldKeyBox{"UpdateCheck",
                   [](HeldKeyBoxes& t) -> std::function<void()> { return [&t] { t.clickMenu(QStringLiteral("Quindora")); }; },
                   QStringLiteral("检查更新…"),
                   [](HeldKeyBoxes&) -> QDialog* {
                       auto* box = shown<QMessageBox>();
                       return box && box->windowTitle() == QStringLiteral("检查更新") ? box : nullptr;
                   },
                   [](HeldKeyBoxes&, QDialog* box) {
                       EXPECT_TRUE(static_cast<QMessageBox*>(box)->text().endsWith(
                           QStringLiteral("由系统的软件包管理器安装和更新，请用它检查新版本（例如 apt）。")))
                           << static_cast<QMessageBox*>(box)->text().toStdString();
                   },
                   [](HeldKeyBoxes&) { EXPECT_FALSE(shown<QMessageBox>()); }},
        // Its default button is "取消": Return keeps the folder.
        HeldKeyBox{"FolderDeletion",
                   [](HeldKeyBoxes& t) { return t.menuOfNewFolder(kFolder); },
                   QStringLiteral("删除文件夹…"),
                   [](HeldKeyBoxes& t) -> QDialog* { return t.panel() ? t.panel()->deleteConfirmation() : nullptr; },
                   [](HeldKeyBoxes&, QDialog* box) {
                       EXPECT_EQ(static_cast<QMessageBox*>(box)->text(), QStringLiteral("删除文件夹“Markets”？"));
                   },
                   [](HeldKeyBoxes& t) { EXPECT_TRUE(t.folderRow(kFolder)) << "Return at the question deleted the folder"; }},
        // Return saves the name: held from the menu, it would save it unread.
        HeldKeyBox{"FolderRename",
                   [](HeldKeyBoxes& t) { return t.menuOfNewFolder(kFolder); },
                   QStringLiteral("改名"),
                   [](HeldKeyBoxes& t) -> QDialog* { return t.panel() ? t.panel()->folderEditor() : nullptr; },
                   [](HeldKeyBoxes&, QDialog* editor) {
                       auto* field = editor->findChild<QLineEdit*>(QStringLiteral("history-folder-name"));
                       ASSERT_TRUE(field);
                       EXPECT_EQ(field->text(), kFolder);
                       EXPECT_FALSE(editor->findChild<QLabel*>(QStringLiteral("history-folder-error"))->isVisible());
                   },
                   [](HeldKeyBoxes& t) {
                       EXPECT_TRUE(waitUntil([&] { return t.panel() && !t.panel()->folderEditor() && t.folderRow(kFolder); }));
                   }}),
    [](const ::testing::TestParamInfo<HeldKeyBox>& info) { return std::string(info.param.name); });
