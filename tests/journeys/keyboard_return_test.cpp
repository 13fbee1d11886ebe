// The keyboard after a window of the program closes from the keyboard. On an X screen without a window
// manager (one of the runs, see the tests' CMakeLists) nothing but the program gives the keys back: the
// settings window, the slide reader, the vocabulary book and the floating subtitle window close with
// Escape and with Ctrl+W and leave the main window active, so that the next Ctrl+, opens the settings
// again without a click.
#include "journey_fixture.h"

#include "../canvas_screen/deck_fixtures.h"

#include "app/windows/settings_view.h"
#include "app/windows/subtitle_window.h"
#include "canvas/canvas_deck_reader.h"
#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "records/ids.h"
#include "records/migration.h"
#include "window/main_view.h"

#include <QPushButton>
#include <QtTest/QTest>

using namespace pelmor;
using namespace journey;

namespace {

using KeyboardJourney = JourneyTest;

const QKeySequence kSettingsKeys(QStringLiteral("Ctrl+,"));

// The window the program has made active, once it is `w`.
bool becomesActive(QWidget* w) { return waitUntil([&] { return QApplication::activeWindow() == w; }, 5000); }

TEST_F(KeyboardJourney, WindowsClosedFromTheKeyboardGiveTheKeysBackToTheMainWindow) {
    // A lesson with a slide deck of one page.
    const QString name = QStringLiteral("2026-03-12 0900 Routing");
    storeLesson(lesson(name), {sentence(1, "Packets are routed hop by hop.")});
    LessonCanvas onDisk = LessonCanvas::fresh(name);
    LessonDeck deck;
    deck.pageCount = 1;
    deck.pages.push_back({newUuid(), 0, std::nullopt, std::nullopt});
    onDisk.deck = deck;
    Migration::writeCanvas(onDisk, lesson(name));
    ASSERT_TRUE(decktest::writePdf(lesson(name) + QStringLiteral("/deck.pdf"), {{960, 540}}));
    launch();
    openFromHistory(name);
    ASSERT_TRUE(canvas());
    ASSERT_TRUE(becomesActive(window));

    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        SCOPED_TRACE(keys.toString().toStdString());
        // The settings window, opened with its keys and closed with these.
        QTest::keySequence(window, kSettingsKeys);
        SettingsView* settings = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (settings = shown<SettingsView>()); }, 5000)) << "Ctrl+, opens no settings window";
        ASSERT_TRUE(becomesActive(settings));
        QTest::keySequence(settings, keys);
        ASSERT_TRUE(waitUntil([&] { return !settings->isVisible(); })) << "the keys leave the settings window open";
        EXPECT_TRUE(becomesActive(window)) << "the keys go nowhere once the settings window closed";

        // The slide reader, opened with a double click on the page and closed with these.
        CanvasScene& scene = canvas()->content()->scene();
        ASSERT_TRUE(waitUntil([&] { return scene.pageFrames().contains(deck.pages[0].id); }));
        auto* input = canvas()->findChild<QWidget*>(QStringLiteral("canvas-input"));
        ASSERT_TRUE(input);
        const QPointF centre = scene.viewport().toView(scene.pageFrames().value(deck.pages[0].id).toQRectF().center());
        QTest::mouseDClick(input, Qt::LeftButton, {}, input->mapFrom(canvas()->content()->canvasArea(), centre.toPoint()));
        QWidget* reader = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (reader = shown<QWidget>(QStringLiteral("canvas-page-reader"))); }, 20000))
            << "a double click on the page opens no reader";
        ASSERT_TRUE(becomesActive(reader));
        QTest::keySequence(reader, keys);
        ASSERT_TRUE(waitUntil([&] { return !shown<QWidget>(QStringLiteral("canvas-page-reader")); })) << "the keys leave the reader open";
        EXPECT_TRUE(becomesActive(window)) << "the keys go nowhere once the reader closed";

        // The vocabulary book, a sheet of the window.
        click(window->mainView()->vocabularyButton());
        QWidget* book = window->shownSheet();
        ASSERT_TRUE(book);
        ASSERT_TRUE(becomesActive(book));
        QTest::keySequence(book, keys);
        ASSERT_TRUE(waitUntil([&] { return !window->shownSheet(); })) << "the keys leave the vocabulary book open";
        EXPECT_TRUE(becomesActive(window)) << "the keys go nowhere once the vocabulary book closed";

        // The floating subtitle window ("更多" → "悬浮字幕窗"), closed with these.
        ASSERT_TRUE(chooseFromMenu([&] { click(window->mainView()->moreButton()); }, QStringLiteral("悬浮字幕窗")));
        SubtitleWindow* subtitles = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (subtitles = shown<SubtitleWindow>()); })) << "the menu opens no subtitle window";
        ASSERT_TRUE(QTest::qWaitForWindowExposed(subtitles));
        ASSERT_TRUE(becomesActive(subtitles));
        QTest::keySequence(subtitles, keys);
        ASSERT_TRUE(waitUntil([&] { return !subtitles->isVisible(); })) << "the keys leave the subtitle window open";
        EXPECT_TRUE(becomesActive(window)) << "the keys go nowhere once the subtitle window closed";
    }
    // The settings' keys work again without a click.
    QTest::keySequence(window, kSettingsKeys);
    EXPECT_TRUE(waitUntil([&] { return shown<SettingsView>() != nullptr; }, 5000)) << "Ctrl+, does nothing until a click";
}

} // namespace
