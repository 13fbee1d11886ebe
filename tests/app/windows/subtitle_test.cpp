// The subtitle strip (which sentence it shows, the placeholder, the partial text, the cut from the
// front) and the floating subtitle window (header by session state, transcript font, its own
// presentation, fresh transcript per lesson, floating panel and minimum size).
#include "app/windows/elided_text.h"
#include "window/lesson_mark_controls.h"
#include "app/windows/lesson_presentation.h"
#include "transcript/linked_transcript_view.h"
#include "transcript/transcript_rows_view.h"
#include "app/windows/subtitle_strip.h"
#include "app/windows/subtitle_window.h"
#include "session/session_recorder.h"
#include "window/window_style.h"
#include "windows_fixture.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

using namespace pelmor;
using namespace pelmor::windowtest;
using State = LessonModel::SessionState;

namespace {

// ---- which sentence

TEST(SubtitleChoice, PlayingSentenceElseNewestElseNone) {
    const std::vector<Chunk> chunks{sentence(0, "one"), sentence(5, "two"), sentence(9, "three")};
    struct Case {
        std::optional<QUuid> current;
        bool playing;
        const Chunk* expected;
    };
    const Case cases[] = {
        {std::nullopt, false, &chunks[2]}, // nothing plays: the newest
        {chunks[0].id, true, &chunks[0]},  // the sentence under the position
        {chunks[1].id, true, &chunks[1]},
        {newUuid(), false, &chunks[2]},    // no such sentence: the newest
        {std::nullopt, true, nullptr},     // a playback before (or between) its sentences: none
    };
    for (const Case& c : cases) EXPECT_EQ(SubtitleStrip::shownChunk(chunks, c.current, c.playing), c.expected);
    EXPECT_EQ(SubtitleStrip::shownChunk({}, std::nullopt, false), nullptr);
    EXPECT_EQ(SubtitleStrip::shownChunk({}, chunks[0].id, true), nullptr);
}

class Strip : public WindowTest {
protected:
    LessonPresentation presentation{windowLibrary(dir.path())};
    std::unique_ptr<SubtitleStrip> strip;

    void make(bool compact, double fontSize = 30) {
        strip = std::make_unique<SubtitleStrip>(*model, fontSize, presentation, compact);
        strip->resize(compact ? 900 : 600, 120);
        strip->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(strip.get()));
    }
    QString english() const { return strip->english()->text(); }
    QString chinese() const { return strip->chinese()->text(); }
};

TEST_F(Strip, AnEmptyStripShowsThePlaceholderOfTheSessionStateOverABlankLine) {
    make(false);
    const std::pair<State, QString> cases[] = {
        {State::idle, "点“开始听课”"}, {State::listening, "正在听…"}, {State::paused, "已暂停听课"}};
    for (const auto& [state, text] : cases) {
        model->sessionMachine().assume(state);
        EXPECT_EQ(english(), text);
        EXPECT_EQ(strip->english()->runs().front().color, QColor(Qt::gray));
        EXPECT_EQ(chinese(), " ") << "the line keeps its height";
    }
    EXPECT_EQ(presentation.lookup(), nullptr) << "no sentence, no word lookup yet";
}

TEST_F(Strip, TheNewestSentenceWithThePartialTextAfterIt) {
    make(false);
    model->sessionMachine().assume(State::listening);
    commit({sentence(0, "First one.", "第一句。"), sentence(4, "Second one.")});
    model->transcriptPipeline().liveLine().setLastEn("Second one.");
    EXPECT_EQ(english(), "Second one.");
    EXPECT_EQ(chinese(), " ") << "a sentence without translation shows a blank Chinese line";

    model->transcriptPipeline().liveLine().setPartial("and then");
    ASSERT_EQ(strip->english()->runs().size(), 2u);
    EXPECT_EQ(english(), "Second one. and then");
    EXPECT_TRUE(strip->english()->runs()[0].words);
    EXPECT_FALSE(strip->english()->runs()[1].words);
    EXPECT_LT(strip->english()->runs()[1].color.alphaF(), 1.0);
    EXPECT_EQ(strip->chinese()->runs().front().color, WindowStyle::subtitleYellow());
}

TEST_F(Strip, NoPlaceholderOnceASentenceWasCommittedThisSession) {
    make(false);
    model->sessionMachine().assume(State::listening);
    model->transcriptPipeline().liveLine().setLastEn("Something was said.");
    EXPECT_EQ(english(), "");
    EXPECT_EQ(chinese(), " ");
    model->transcriptPipeline().liveLine().setPartial("more");
    EXPECT_EQ(english(), "more");
}

TEST_F(Strip, TheWordLookupIsMadeOnceInTheHostPresentation) {
    make(false);
    commit({sentence(0, "Elasticity matters.", "弹性很重要。")});
    WordLookup* lookup = presentation.lookup();
    ASSERT_NE(lookup, nullptr);
    EXPECT_EQ(lookup->translator(), &translator);
    commit({sentence(3, "Again.")});
    EXPECT_EQ(presentation.lookup(), lookup);
}

TEST_F(Strip, CompactFormCutsBothPartsToOneLineFromTheFront) {
    make(true);
    const QString en = "The price elasticity of demand measures how strongly the quantity demanded responds to a change "
                       "in price, and it is the last thing we said";
    const QString zh = "需求价格弹性衡量的是需求量对价格变化的反应程度，这是我们刚才最后说的一句话，而且这句话很长很长很长";
    commit({sentence(0, en, zh)});
    model->transcriptPipeline().liveLine().setLastEn(en);
    settle();
    for (ElidedText* part : {strip->english(), strip->chinese()}) {
        EXPECT_EQ(part->maxLines(), 1);
        EXPECT_EQ(part->shownLineCount(), 1);
        EXPECT_TRUE(part->shownText().startsWith("…")) << part->shownText().toStdString();
    }
    EXPECT_TRUE(strip->english()->shownText().endsWith("the last thing we said"));
    EXPECT_TRUE(strip->chinese()->shownText().endsWith("很长很长很长"));

    make(false);
    EXPECT_EQ(strip->english()->maxLines(), 2);
    EXPECT_EQ(strip->english()->shownLineCount(), 2);
    EXPECT_TRUE(strip->english()->shownText().endsWith("the last thing we said"));
}

TEST_F(Strip, ClickingAWordOfTheSentenceReportsItWithTheSentence) {
    make(false, 40);
    const Chunk c = sentence(0, "Marginal cost rises", "边际成本上升");
    commit({c});
    model->transcriptPipeline().liveLine().setPartial("quickly");
    std::vector<std::pair<QString, QUuid>> clicked;
    QObject::connect(strip.get(), &SubtitleStrip::wordClicked,
                     [&](const QString& w, const QUuid& id) { clicked.emplace_back(w, id); });
    ElidedText* en = strip->english();
    const QFontMetrics fm(en->font());
    const int y = fm.height() / 2;
    QTest::mouseClick(en, Qt::LeftButton, {}, QPoint(fm.horizontalAdvance("Marginal c") , y));
    QTest::mouseClick(en, Qt::LeftButton, {}, QPoint(fm.horizontalAdvance("Marginal cost rises qu"), y));
    ASSERT_EQ(clicked.size(), 1u) << "the unfinished text is not a sentence's word";
    EXPECT_EQ(clicked[0].first, "cost");
    EXPECT_EQ(clicked[0].second, c.id);
}

TEST_F(Strip, WordsAreTheTranscriptsWords) {
    make(false, 40);
    // A trailing apostrophe and a double joiner end a word, as in the transcript's word layer.
    const Chunk c = sentence(0, "students' rock-'n'-roll", "");
    commit({c});
    std::vector<QString> clicked;
    QObject::connect(strip.get(), &SubtitleStrip::wordClicked, [&](const QString& w, const QUuid&) { clicked.push_back(w); });
    ElidedText* en = strip->english();
    const QFontMetrics fm(en->font());
    const int y = fm.height() / 2;
    QTest::mouseClick(en, Qt::LeftButton, {}, QPoint(fm.horizontalAdvance("stud"), y));
    QTest::mouseClick(en, Qt::LeftButton, {}, QPoint(fm.horizontalAdvance("students' ro"), y));
    QTest::mouseClick(en, Qt::LeftButton, {}, QPoint(fm.horizontalAdvance("students' rock-'n'-ro"), y));
    EXPECT_EQ(clicked, (std::vector<QString>{"students", "rock", "roll"}));
}

// ---- the window

class Subtitles : public WindowTest {
protected:
    std::unique_ptr<SubtitleWindow> window;
    void make() {
        window = std::make_unique<SubtitleWindow>(*model);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
};

TEST_F(Subtitles, TheHeaderFollowsTheSessionState) {
    make();
    commit({sentence(0, "a"), sentence(2, "b"), sentence(4, "c")});
    EXPECT_EQ(window->countLabel()->text(), "3 句");
    struct Case {
        State state;
        QString title;
        bool red;
    };
    for (const Case& c : {Case{State::idle, "本课原文", false}, Case{State::listening, "正在听课", true},
                          Case{State::paused, "已暂停", false}}) {
        model->sessionMachine().assume(c.state);
        EXPECT_EQ(window->stateLabel()->text(), c.title);
        const QColor color = window->stateLabel()->palette().color(QPalette::WindowText);
        EXPECT_EQ(color == WindowStyle::red(), c.red) << c.title.toStdString();
        EXPECT_EQ(window->markControls()->isVisible(), c.state == State::listening) << c.title.toStdString();
    }
    // The recording label only while a listening session records.
    auto* indicator = window->findChild<RecordingIndicator*>();
    ASSERT_NE(indicator, nullptr);
    ASSERT_TRUE(model->sessionRecorder().start(dir.path())) << "a real recording into the test's folder";
    ASSERT_TRUE(model->isRecording());
    EXPECT_FALSE(indicator->isVisible()) << "paused";
    model->sessionMachine().assume(State::listening);
    EXPECT_TRUE(indicator->isVisible());
}

TEST_F(Subtitles, TheMarkButtonsMarkTheLastThirtySeconds) {
    make();
    model->document().open(dir.path() + "/lesson");
    model->sessionMachine().assume(State::listening);
    QTest::mouseClick(window->markControls()->emphasisButton(), Qt::LeftButton);
    ASSERT_EQ(model->marks().size(), 1u);
    EXPECT_EQ(model->marks()[0].kind, LessonMark::Kind::emphasis);
    EXPECT_EQ(model->marks()[0].backSec, 30);
}

TEST_F(Subtitles, TheTranscriptUsesAtLeastSixteenPixels) {
    EXPECT_EQ(SubtitleWindow::transcriptFontSize(20), 16);
    EXPECT_DOUBLE_EQ(SubtitleWindow::transcriptFontSize(30), 21);
    settings.setValue("subtitleFontSize", 30);
    make();
    EXPECT_DOUBLE_EQ(window->fontSize(), 30);
    EXPECT_DOUBLE_EQ(window->transcript()->fontSize(), 21);
    EXPECT_FALSE(window->transcript()->showHeader());
    EXPECT_TRUE(window->transcript()->followLatest());

    // The open window follows the setting; removing it brings back the default.
    settings.setValue("subtitleFontSize", 40);
    EXPECT_DOUBLE_EQ(window->fontSize(), 40);
    EXPECT_DOUBLE_EQ(window->transcript()->fontSize(), 28);
    settings.remove("subtitleFontSize");
    EXPECT_DOUBLE_EQ(window->fontSize(), 26);
    EXPECT_DOUBLE_EQ(window->transcript()->fontSize(), 18.2);
}

TEST_F(Subtitles, SelectingASentenceMarksItInThisWindowOnly) {
    LessonPresentation mainWindow(windowLibrary(dir.path()));
    make();
    const Chunk a = sentence(0, "a"), b = sentence(3, "b");
    commit({a, b});
    TranscriptRowsView* rows = window->transcript()->rows();
    window->show();
    settle();
    ASSERT_TRUE(rows->rowRect(a.id));
    const std::optional<QRect> time = rows->timeRect(a.id);
    ASSERT_TRUE(time);
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, time->center());
    ASSERT_TRUE(window->presentation().reveal().has_value());
    EXPECT_EQ(window->presentation().reveal()->chunkID, a.id);
    EXPECT_EQ(window->transcript()->activeChunkID(), a.id);
    EXPECT_EQ(rows->activeID(), a.id);
    EXPECT_FALSE(mainWindow.reveal().has_value());

    // A sentence that is not the model's is no reveal request.
    window->presentation().select(sentence(9, "elsewhere"), *model);
    EXPECT_EQ(window->presentation().reveal()->chunkID, a.id);
}

TEST_F(Subtitles, AnotherLessonGetsAFreshTranscript) {
    make();
    model->document().open(dir.path() + "/first");
    commit({sentence(0, "a")});
    QPointer<LinkedTranscriptView> first = window->transcript();
    commit({sentence(2, "b")});
    EXPECT_EQ(window->transcript(), first.data()) << "same lesson, same view";
    model->document().open(dir.path() + "/second");
    settle();
    EXPECT_TRUE(first.isNull());
    EXPECT_NE(window->transcript(), nullptr);
}

TEST_F(Subtitles, AFloatingFramelessPanelNoSmallerThanItsMinimum) {
    make();
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Tool));
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(window->windowTitle(), "字幕");
    EXPECT_EQ(window->size(), QSize(380, 760));
    window->resize(200, 100);
    EXPECT_EQ(window->size(), QSize(360, 340));
    EXPECT_NE(window->findChild<QWidget*>("subtitle-close"), nullptr);

    // Only a window is made floating.
    QWidget host;
    auto* inner = new QWidget(&host);
    EXPECT_FALSE(configureFloatingWindow(inner));
    EXPECT_FALSE(inner->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

} // namespace
