// Organising, focusing and quitting: the status bar's "整理全部原文卡" organises every raw card through
// the stand-in Claude server after its confirmation sheet; the focus view is entered from the "更多"
// menu and left with its own button; a new lesson then listens, and Ctrl+Q while it listens asks first,
// ends the lesson cleanly and quits the program.
#include "journey_fixture.h"

#include "assistant/organizer.h"
#include "records/lesson_store.h"
#include "records/timeline.h"
#include "session/lesson_model.h"
#include "window/main_view.h"

#include <QPushButton>
#include <QToolButton>

using namespace pelmor;
using namespace journey;

namespace {

using LiveOrganizeFocusQuit = LiveJourney;

const QString kFocusLesson = QStringLiteral("2026-03-12 1500 Networks");

} // namespace

TEST_F(LiveOrganizeFocusQuit, RawCardsAreOrganisedTheFocusViewComesAndGoesAndQuittingEndsTheLesson) {
    std::vector<Chunk> chunks;
    std::vector<NoteCard> cards;
    for (int i = 0; i < 3; ++i) {
        const double t = 10.0 * i;
        const std::vector<Chunk> lines = {sentence(t, QStringLiteral("Layer %1 carries the packets.").arg(i + 1)),
                                          sentence(t + 5, QStringLiteral("Layer %1 hands them on.").arg(i + 1))};
        chunks.insert(chunks.end(), lines.begin(), lines.end());
        cards.push_back(*Organizer::rawCard(lines, i + 1));
    }
    storeLesson(lesson(kFocusLesson), chunks, cards);
    claude::fakeClaude().reset([](const claude::SeenRequest& r) {
        return claude::textReply(claude::organisedAnswer(claude::requestText(r)));
    });
    openFromHistory(kFocusLesson);
    model().setApiKey(QString::fromLatin1(kKey));
    MainView* view = window->mainView();

    // Every raw card organised, after the sheet's confirmation.
    QPushButton* organizeAll = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (organizeAll = visibleChild<QPushButton>(view, QStringLiteral("organize-all-raw"))); }))
        << "no \"整理全部原文卡\" for three raw cards";
    click(organizeAll);
    QWidget* sheet = window->shownSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->objectName(), QStringLiteral("bulk-organize-sheet"));
    click(sheet->findChild<QPushButton*>(QStringLiteral("confirm-bulk-organize")));
    ASSERT_TRUE(waitUntil([&] {
        const auto& now = model().canvas().cards;
        return now.size() == 3 && std::none_of(now.begin(), now.end(), [](const NoteCard& c) { return c.isRaw; });
    }, 30000)) << "the raw cards were not organised";
    EXPECT_EQ(claude::fakeClaude().requests().size(), 3u);

    // The focus view from the "更多" menu, and back with its own button.
    ASSERT_TRUE(chooseFromMenu([&] { click(view->moreButton()); }, QStringLiteral("专注")));
    ASSERT_TRUE(waitUntil([&] { return view->focusLayout()->isVisible() && !view->normalLayout()->isVisible(); }));
    EXPECT_TRUE(model().focusMode());
    click(visibleChild<QToolButton>(view, QStringLiteral("focus-button")));
    ASSERT_TRUE(waitUntil([&] { return view->normalLayout()->isVisible() && !view->focusLayout()->isVisible(); }));
    EXPECT_FALSE(model().focusMode());

    // A new lesson listens (without keeping its sound), then Ctrl+Q: the guard asks, "结束并保存"
    // ends the lesson and the program quits.
    click(visibleChild<QPushButton>(view, QStringLiteral("lesson-start")));
    auto* consent = window->shownSheet();
    ASSERT_TRUE(consent);
    click(consent->findChild<QPushButton*>(QStringLiteral("consent-skip")));
    ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::listening; }, 20000))
        << model().status().toStdString();
    const QString live = model().store()->folder();
    ASSERT_NE(live, lesson(kFocusLesson));
    ASSERT_TRUE(soundArrives());
    const Chunk said = heard(QStringLiteral("We will stop here for today."));
    engine->say(said);
    ASSERT_TRUE(waitUntil([&] { return model().chunks().size() == 1; }));

    const QuitRun quit = quitAnsweringStop();
    EXPECT_EQ(quit.exitCode, 0) << "the program did not quit";
    EXPECT_TRUE(quit.asked) << "quitting while listening did not ask first";
    app.reset();

    // The listened lesson ended cleanly with its sentence; the organised one keeps its cards.
    LessonStore listened(live);
    const std::vector<Chunk> kept = listened.loadChunks();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].en, said.en);
    const std::vector<SessionEvent> events = listened.loadLog<SessionEvent>(QStringLiteral("sessions.jsonl"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, SessionEvent::Kind::start);
    EXPECT_EQ(events.back().kind, SessionEvent::Kind::end);
    EXPECT_TRUE(listened.loadRecording().empty()) << "the sound was kept against the choice";

    const std::vector<NoteCard> organised = storedCards(lesson(kFocusLesson));
    ASSERT_EQ(organised.size(), 3u);
    for (const NoteCard& c : organised) {
        EXPECT_FALSE(c.isRaw);
        EXPECT_FALSE(c.points.empty());
    }
}
