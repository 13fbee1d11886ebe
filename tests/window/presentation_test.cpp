// The window's coordinator over a real lesson model: the busy section, the start, consent and
// continuation flows, opening a stored lesson at one sentence, reveal requests and sheets that
// belong to another lesson, and the continuation label.
#include "presentation_fixture.h"

#include "lesson_open.h"

#include "session/lesson_audio_choices.h"
#include "window/lesson_commands.h"

#include <QApplication>
#include <QDateTime>
#include <QFontMetrics>
#include <QLocale>

using namespace pelmor;
using namespace pelmor::presentationtest;
using Sheet = LessonPresentation::Sheet;
using State = LessonModel::SessionState;

namespace {

using Presentation = PresentationTest;

TEST_F(Presentation, PerformDropsASecondCallWhileBusyAndClearsBusyHoweverTheOperationEnds) {
    std::function<void()> firstDone;
    int runs = 0;
    presentation->perform([&](std::function<void()> done) {
        ++runs;
        firstDone = std::move(done);
    });
    EXPECT_TRUE(presentation->busy());
    presentation->perform([&](std::function<void()> done) {
        ++runs;
        done();
    });
    EXPECT_EQ(runs, 1) << "a second call while busy is dropped, not queued";
    firstDone();
    EXPECT_FALSE(presentation->busy());
    firstDone(); // a second call of the same completion changes nothing
    EXPECT_FALSE(presentation->busy());

    // An operation that throws leaves the window usable at once.
    testsupport::StderrCapture err;
    presentation->perform([](std::function<void()>) { throw Error(QStringLiteral("Test"), 1, QStringLiteral("坏了")); });
    EXPECT_FALSE(presentation->busy());
    EXPECT_TRUE(QString::fromUtf8(err.finish()).contains(QStringLiteral("[lesson] 操作失败：坏了")));

    // One that returns early and drops its completion uncalled: busy clears on the next turn.
    presentation->perform([](std::function<void()>) {});
    EXPECT_TRUE(waitUntil([&] { return !presentation->busy(); }, 1000));
    presentation->perform([&](std::function<void()> done) {
        ++runs;
        done();
    });
    EXPECT_EQ(runs, 2);
}

TEST_F(Presentation, TheFirstStartAsksForConsentAndStartsWithTheAnswer) {
    ASSERT_FALSE(model->saveAudioAsked());
    presentation->requestStart(*model, false, false);
    EXPECT_EQ(presentation->sheet(), Sheet::consent);
    EXPECT_EQ(microphoneQuestions, 0) << "nothing starts before the answer";

    // Another start request while the sheet is shown is ignored.
    presentation->requestStart(*model, false, true);
    EXPECT_EQ(presentation->sheet(), Sheet::consent);

    model->setSaveAudio(false);
    presentation->acceptConsent(true, *model, false);
    EXPECT_FALSE(presentation->sheet());
    EXPECT_TRUE(model->saveAudioAsked());
    EXPECT_EQ(LessonAudioChoices::value(*model), true);
    EXPECT_FALSE(model->saveAudio()) << "the answer is not the Settings default";
    EXPECT_TRUE(presentation->sessionSavesAudio());
    EXPECT_TRUE(presentation->busy());
    EXPECT_EQ(microphoneQuestions, 1);

    // The start fails (no permission): not busy, the model idle, the answer kept for the next try.
    answerMicrophone(false);
    ASSERT_TRUE(waitUntil([&] { return !presentation->busy(); }));
    EXPECT_FALSE(model->running());
    EXPECT_TRUE(model->status().startsWith(QStringLiteral("未获得麦克风权限"))) << model->status().toStdString();
    EXPECT_EQ(LessonAudioChoices::value(*model), true);

    // The next start goes straight to the model, without a sheet.
    presentation->requestStart(*model, false, false);
    EXPECT_FALSE(presentation->sheet());
    EXPECT_TRUE(presentation->busy());
    EXPECT_EQ(microphoneQuestions, 2);
    answerMicrophone(false);
    ASSERT_TRUE(waitUntil([&] { return !presentation->busy(); }));
}

TEST_F(Presentation, OnlyTheShownConsentSheetAcceptsAnAnswer) {
    presentation->acceptConsent(true, *model, false);
    EXPECT_FALSE(model->saveAudioAsked());
    EXPECT_FALSE(LessonAudioChoices::value(*model));
    EXPECT_FALSE(presentation->busy());

    presentation->present(Sheet::quiz, *model);
    presentation->acceptConsent(false, *model, false);
    EXPECT_EQ(presentation->sheet(), Sheet::quiz) << "a shown sheet is never replaced";
    EXPECT_FALSE(model->saveAudioAsked());
    EXPECT_EQ(microphoneQuestions, 0);
}

TEST_F(Presentation, RequestsThePolicyRefusesAreDroppedSilently) {
    // No lesson open: nothing to continue.
    presentation->requestStart(*model, true, false);
    EXPECT_FALSE(presentation->sheet());

    model->document().open(lesson(QStringLiteral("imported")));
    model->document().recordSegment({QStringLiteral("/elsewhere/talk.m4a"), 0, 60, true});
    presentation->requestStart(*model, true, false);
    EXPECT_FALSE(presentation->sheet()) << "a lesson recorded from a file cannot be continued";

    model->document().open(lesson());
    model->document().setReadOnly(true, model->readOnlyReason());
    presentation->requestStart(*model, true, false);
    EXPECT_FALSE(presentation->sheet()) << "a read-only lesson cannot be continued";

    // While a session runs neither a start nor an open is accepted; only the open says why.
    model->document().setReadOnly(false, model->readOnlyReason());
    model->sessionMachine().assume(State::listening);
    presentation->requestStart(*model, false, false);
    EXPECT_FALSE(presentation->sheet());
    EXPECT_EQ(microphoneQuestions, 0);
    EXPECT_EQ(presentation->open(lesson(QStringLiteral("other")), std::nullopt, *model), false);
    EXPECT_EQ(model->status(), QStringLiteral("请先结束听课，再切换课程"));
    EXPECT_EQ(model->store()->folder(), lesson());
}

TEST_F(Presentation, ContinuingAsksEveryTimeAndContinuesTheSameFolder) {
    model->setSaveAudioAsked(true);
    model->document().open(lesson());
    presentation->setShowHistory(true);

    presentation->requestStart(*model, true, false);
    EXPECT_EQ(presentation->sheet(), Sheet::continuation);
    EXPECT_EQ(presentation->continuationLabel(), LessonPresentation::continuationTitle(*model));
    EXPECT_EQ(microphoneQuestions, 0);

    // The lesson changed under the sheet: the confirm button does nothing and the sheet stays.
    model->document().open(lesson(QStringLiteral("another")));
    presentation->confirmContinuation(*model, false);
    EXPECT_EQ(presentation->sheet(), Sheet::continuation);
    EXPECT_EQ(microphoneQuestions, 0);

    model->document().open(lesson());
    presentation->confirmContinuation(*model, false);
    EXPECT_FALSE(presentation->sheet());
    EXPECT_FALSE(presentation->showHistory()) << "a start closes the history panel";
    EXPECT_TRUE(presentation->busy());
    EXPECT_EQ(microphoneQuestions, 1) << "the continuation asked the model to listen again";
    answerMicrophone(false);
    ASSERT_TRUE(waitUntil([&] { return !presentation->busy(); }));
    EXPECT_FALSE(model->running());
    EXPECT_EQ(model->store()->folder(), lesson());
}

TEST_F(Presentation, ContinuingForTheFirstTimeAsksForConsentAfterTheConfirmation) {
    model->document().open(lesson());
    presentation->requestStart(*model, true, false);
    presentation->confirmContinuation(*model, false);
    EXPECT_EQ(presentation->sheet(), Sheet::consent);
    presentation->acceptConsent(false, *model, false);
    EXPECT_FALSE(presentation->sessionSavesAudio());
    EXPECT_EQ(microphoneQuestions, 1);
    answerMicrophone(false);
    ASSERT_TRUE(waitUntil([&] { return !presentation->busy(); }));
    EXPECT_EQ(model->store()->folder(), lesson()) << "the same folder, not a new lesson";
}

TEST_F(Presentation, OpeningAStoredLessonAtOneSentence) {
    const Chunk a = sentence(1, 4, QStringLiteral("Graphs have vertices.")),
                b = sentence(5, 9, QStringLiteral("Edges join them."));
    store(lesson(), {a, b});
    presentation->setShowHistory(true);
    model->setFocusMode(true);

    // A folder that is gone.
    EXPECT_FALSE(presentation->open(lesson(QStringLiteral("gone")), a.id, *model));
    EXPECT_EQ(model->status(), QStringLiteral("课程已被移动或删除，无法返回原句"));

    // A sentence that is gone: the lesson opens once read, the history panel stays.
    int shown = 0;
    EXPECT_TRUE(presentation->open(lesson(), newUuid(), *model, [&] { ++shown; }));
    ASSERT_TRUE(waitUntil([&] { return !model->opening(); }));
    ASSERT_TRUE(model->store());
    EXPECT_EQ(model->status(), QStringLiteral("已打开课程，但原句已不存在"));
    EXPECT_TRUE(presentation->showHistory());
    EXPECT_EQ(shown, 0);
    LessonStore* opened = model->store();

    // The open lesson again, written another way: not reloaded, the sentence revealed at once.
    EXPECT_TRUE(presentation->open(lesson() + QStringLiteral("/../") + QDir(lesson()).dirName() + QStringLiteral("/"),
                                   b.id, *model, [&] { ++shown; }));
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(model->store(), opened);
    ASSERT_TRUE(presentation->reveal());
    EXPECT_EQ(presentation->reveal()->chunkID, b.id);
    EXPECT_EQ(presentation->reveal()->folder, lesson());
    EXPECT_TRUE(presentation->showTranscript());
    EXPECT_FALSE(model->focusMode());
    EXPECT_FALSE(presentation->showHistory());

    // Asking again for the same sentence is still a change.
    const QUuid token = presentation->reveal()->token;
    presentation->select(b, *model);
    EXPECT_NE(presentation->reveal()->token, token);
    // A sentence the lesson does not hold is not revealed.
    presentation->select(sentence(0, 1, QStringLiteral("x")), *model);
    EXPECT_EQ(presentation->reveal()->chunkID, b.id);
}

TEST_F(Presentation, AnotherLessonIsShownAtItsSentenceOnceReadAndOnlyTheLastOpenCounts) {
    const Chunk a = sentence(1, 4, QStringLiteral("Graphs have vertices.")),
                b = sentence(5, 9, QStringLiteral("Edges join them."));
    store(lesson(), {a});
    store(lesson(QStringLiteral("other")), {b});
    presentation->setShowHistory(true);
    std::vector<QString> shown;
    {
        testsupport::HeldReader reader;
        EXPECT_TRUE(presentation->open(lesson(), a.id, *model, [&] { shown.push_back(QStringLiteral("first")); }));
        EXPECT_TRUE(presentation->open(lesson(QStringLiteral("other")), b.id, *model,
                                       [&] { shown.push_back(QStringLiteral("second")); }));
        // Nothing is shown of either before it is read: the panel stays, no sentence is revealed.
        EXPECT_TRUE(presentation->showHistory());
        EXPECT_FALSE(presentation->reveal());
    }
    ASSERT_TRUE(waitUntil([&] { return !model->opening(); }));
    EXPECT_EQ(model->store()->folder(), lesson(QStringLiteral("other")));
    EXPECT_EQ(shown, std::vector<QString>{QStringLiteral("second")});
    ASSERT_TRUE(presentation->reveal());
    EXPECT_EQ(presentation->reveal()->chunkID, b.id);
    EXPECT_TRUE(presentation->showTranscript());
    EXPECT_FALSE(presentation->showHistory());

}

TEST_F(Presentation, AnotherLessonDropsTheRequestsAndSheetsOfThePreviousOne) {
    model->document().open(lesson());
    const Chunk a = sentence(1, 4, QStringLiteral("a"));
    commit({a});
    presentation->select(a, *model);
    presentation->present(Sheet::quiz, *model);

    presentation->lessonChanged(*model); // nothing changed
    EXPECT_TRUE(presentation->reveal());
    EXPECT_EQ(presentation->sheet(), Sheet::quiz);

    store(lesson(QStringLiteral("other")), {a});
    model->document().open(lesson(QStringLiteral("other")));
    presentation->lessonChanged(*model);
    EXPECT_FALSE(presentation->reveal());
    EXPECT_FALSE(presentation->sheet());

    // A request for the newly opened lesson survives; a sheet shown with no lesson open closes
    // as soon as one opens.
    presentation->select(a, *model);
    presentation->lessonChanged(*model);
    EXPECT_TRUE(presentation->reveal());
    model->document().close();
    presentation->lessonChanged(*model);
    presentation->present(Sheet::vocabulary, *model);
    model->document().open(lesson());
    presentation->lessonChanged(*model);
    EXPECT_FALSE(presentation->sheet());
}

TEST_F(Presentation, ContinuationTitleNamesTheLessonAndItsDate) {
    struct DefaultLocale {
        QLocale saved;
        explicit DefaultLocale(const QLocale& l) { QLocale::setDefault(l); }
        ~DefaultLocale() { QLocale::setDefault(saved); }
    } chinese(QLocale(QLocale::Chinese, QLocale::China));

    // Without a canvas title, a session or a card: the name and the date of a new lesson's folder.
    const QString folder = lesson(QStringLiteral("2026-03-04 0930 Graphs and trees"));
    model->document().open(folder);
    EXPECT_EQ(LessonPresentation::continuationTitle(*model), QStringLiteral("接着录《Graphs and trees · 2026/03/04》"));
    // Cut to a button: the date gives way first, then the title's last words; its first words stay,
    // and a button too narrow for the first word shows the ellipsis in the title's place.
    const QFontMetrics metrics(QApplication::font());
    const auto within = [&](const QString& room) {
        return LessonPresentation::continuationTitle(*model, metrics, metrics.horizontalAdvance(room));
    };
    EXPECT_EQ(within(QStringLiteral("接着录《Graphs and trees · 2026/0")), QStringLiteral("接着录《Graphs and trees》"));
    EXPECT_EQ(within(QStringLiteral("接着录《Graphs and tre》")), QStringLiteral("接着录《Graphs and…》"));
    EXPECT_EQ(within(QStringLiteral("接着录《Graph…》")), QStringLiteral("接着录《…》"));
    // Short of room for its second word, a title keeps its first whole (「Plant p…」 shows half a word), and
    // short of room for its first, none of it (「Photosynthesi…」 shows most of a word); a Chinese title
    // gives way a word at a time.
    const struct {
        const char* title;
        const char* room;
        const char* shown;
    } cuts[] = {
        {"Plant physiology", "接着录《Plant p…》", "接着录《Plant…》"},
        {"Plant physiology", "接着录《Plant physiolog》", "接着录《Plant…》"},
        {"Photosynthesis and its two stages", "接着录《Photosynthesi…》", "接着录《…》"},
        {"植物生理学光合作用", "接着录《植物生理学光合》", "接着录《植物生理学…》"},
        {"植物生理学光合作用", "接着录《植物生理…》", "接着录《植物…》"},
        {"植物生理学光合作用", "接着录《植…》", "接着录《…》"},
    };
    for (const auto& c : cuts) {
        LessonCanvas titled = model->canvas();
        titled.lessonTitle = QString::fromUtf8(c.title);
        model->setCanvas(titled);
        EXPECT_EQ(within(QString::fromUtf8(c.room)), QString::fromUtf8(c.shown)) << c.room;
    }
    LessonCanvas untitled = model->canvas();
    untitled.lessonTitle.clear();
    model->setCanvas(untitled);

    // The first card's date, as a numeric date with a two-digit month and day.
    NoteCard card;
    card.id = newUuid();
    card.createdAt = QDateTime(QDate(2026, 3, 5), QTime(12, 0));
    setCards({card});
    EXPECT_EQ(LessonPresentation::continuationTitle(*model),
              QStringLiteral("接着录《Graphs and trees · 2026/03/05》"));

    // The canvas title, and the first session's date before the first card's.
    LessonCanvas canvas = model->canvas();
    canvas.lessonTitle = QStringLiteral("图论");
    model->setCanvas(canvas);
    model->document().recordSession({SessionEvent::Kind::start, 0, QDateTime(QDate(2026, 3, 2), QTime(9, 0))});
    model->document().recordSession({SessionEvent::Kind::end, 60, QDateTime(QDate(2026, 3, 9), QTime(9, 0))});
    EXPECT_EQ(LessonPresentation::continuationTitle(*model), QStringLiteral("接着录《图论 · 2026/03/02》"));

    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(LessonPresentation::continuationTitle(*model), QStringLiteral("接着录《图论 · 03/02/2026》"));
    // The C locale (LANG=C.UTF-8) has no conventions of its own: the Chinese interface writes the date.
    QLocale::setDefault(QLocale::c());
    EXPECT_EQ(LessonPresentation::continuationTitle(*model), QStringLiteral("接着录《图论 · 2026/03/02》"));
}

TEST_F(Presentation, CommandActionsActOnTheirOwnWindow) {
    LessonPresentation other(nullptr);
    LessonCommandActions mine = LessonCommandActions::of(*model, *presentation);
    EXPECT_EQ(mine.pauseTitle, QStringLiteral("暂停听课"));
    EXPECT_FALSE(mine.canPauseOrResume);

    model->setFocusMode(true);
    mine.toggleTranscript();
    EXPECT_TRUE(presentation->showTranscript());
    EXPECT_FALSE(other.showTranscript());
    EXPECT_FALSE(model->focusMode());
    mine.openVocabulary();
    EXPECT_EQ(presentation->sheet(), Sheet::vocabulary);
    EXPECT_FALSE(other.sheet());

    model->document().open(lesson());
    model->sessionMachine().assume(State::paused);
    mine = LessonCommandActions::of(*model, *presentation);
    EXPECT_EQ(mine.pauseTitle, QStringLiteral("恢复"));
    EXPECT_TRUE(mine.canPauseOrResume);
    model->document().setReadOnly(true, model->readOnlyReason());
    EXPECT_FALSE(LessonCommandActions::of(*model, *presentation).canPauseOrResume);
    model->document().setReadOnly(false, model->readOnlyReason());
    std::function<void()> done;
    presentation->perform([&](std::function<void()> d) { done = std::move(d); });
    EXPECT_FALSE(LessonCommandActions::of(*model, *presentation).canPauseOrResume);
    EXPECT_TRUE(LessonCommandActions::of(*model, other).canPauseOrResume) << "busy belongs to one window";
    done();
}

} // namespace

namespace {

TEST_F(Presentation, TheTodoReminderIsOfferedOnceForEachOpenedLesson) {
    model->document().open(lesson());
    commit({sentence(0, 3, QStringLiteral("Graphs are everywhere.")),
                                         sentence(3, 6, QStringLiteral("Please read chapter 2 by Monday."))});
    setCards({*Organizer::rawCard(model->chunks(), 1)});
    model->startInsights(false, true); // no key: the rule finds the reading
    ASSERT_TRUE(waitUntil([&] { return model->shouldShowTodoReminder(); }, 10000));

    // Not over another sheet, nor while an operation runs.
    presentation->present(Sheet::quiz, *model);
    presentation->presentReminderIfNeeded(*model);
    EXPECT_EQ(presentation->sheet(), Sheet::quiz);
    presentation->dismissSheet();
    std::function<void()> done;
    presentation->perform([&](std::function<void()> d) { done = std::move(d); });
    presentation->presentReminderIfNeeded(*model);
    EXPECT_FALSE(presentation->sheet());
    done();

    presentation->presentReminderIfNeeded(*model);
    EXPECT_EQ(presentation->sheet(), Sheet::reminder);
    presentation->dismissSheet();
    presentation->presentReminderIfNeeded(*model);
    EXPECT_FALSE(presentation->sheet()) << "once for this opened lesson store";
    EXPECT_TRUE(model->shouldShowTodoReminder());
}

} // namespace
