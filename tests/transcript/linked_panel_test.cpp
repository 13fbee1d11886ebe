// The whole-lesson panel over a real lesson model: header, rows, search, pause markers, words,
// question tags and following.
#include "transcript/linked_transcript_view.h"
#include "transcript/transcript_panel_rules.h"
#include "transcript/word_popup.h"
#include "window/accessible_identifier.h"
#include "view_fixture.h"

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace pelmor {
namespace {

using namespace viewtest;

class LinkedPanel : public ViewTest {
protected:
    std::unique_ptr<LinkedTranscriptView> panel;
    std::optional<TranscriptReveal> reveal;
    std::vector<QUuid> selected;
    int closes = 0;

    void make(bool showHeader = true, bool followLatest = false) {
        TranscriptHost host;
        host.reveal = [this] { return reveal; };
        host.vocabularyWords = [] { return QSet<QString>{QStringLiteral("entropy")}; };
        host.closePanel = [this] { ++closes; };
        LinkedTranscriptView::Options options;
        options.showHeader = showHeader;
        options.followLatest = followLatest;
        options.onSelect = [this](const Chunk& c) { selected.push_back(c.id); };
        panel = std::make_unique<LinkedTranscriptView>(*model, std::move(host), std::move(options));
        panel->resize(360, 400);
        panel->show();
        settle();
    }

    std::vector<TranscriptRowsView::Item::Kind> kinds() const {
        std::vector<TranscriptRowsView::Item::Kind> out;
        for (int i = 0; i < panel->rows()->itemCount(); ++i) out.push_back(panel->rows()->item(i).kind);
        return out;
    }
};

TEST_F(LinkedPanel, HeaderCountsAndEmptyTexts) {
    make();
    using Kind = TranscriptRowsView::Item::Kind;
    ASSERT_EQ(panel->rows()->itemCount(), 1);
    EXPECT_EQ(panel->rows()->item(0).text, u"还没有原文"_qs);
    EXPECT_EQ(panel->countLabel()->text(), u"0 / 0 句"_qs);
    EXPECT_EQ(panel->searchField()->placeholderText(), u"搜索本课原文或译文"_qs);
    EXPECT_EQ(panel->searchField()->objectName(), u"transcript-search"_qs);
    EXPECT_EQ(panel->objectName(), u"transcript-panel"_qs);

    const Chunk a = sentence(0, u"The heat flows"_qs, u"热量流动"_qs), b = sentence(4, u"Entropy grows"_qs),
                c = sentence(8, u"Café talk"_qs);
    commitSentences(*model, {a, b, c});
    EXPECT_EQ(panel->countLabel()->text(), u"3 / 3 句"_qs);
    panel->setQuery(u"  \n "_qs);
    EXPECT_EQ(panel->countLabel()->text(), u"3 / 3 句"_qs);
    panel->setQuery(u" CAFE "_qs);
    EXPECT_EQ(panel->countLabel()->text(), u"1 / 3 句"_qs);
    EXPECT_EQ(kinds(), std::vector<Kind>{Kind::row});
    EXPECT_EQ(panel->rows()->item(0).chunk.id, c.id);
    panel->setQuery(u"热量"_qs);
    EXPECT_EQ(panel->rows()->item(0).chunk.id, a.id);
    panel->setQuery(u"quantum"_qs);
    EXPECT_EQ(panel->countLabel()->text(), u"0 / 3 句"_qs);
    ASSERT_EQ(kinds(), std::vector<Kind>{Kind::placeholder});
    EXPECT_EQ(panel->rows()->item(0).text, u"没有匹配的原文"_qs);

    // The play hint stands in the header while nothing can be played.
    EXPECT_FALSE(panel->playHintLabel()->isHidden());
    EXPECT_EQ(panel->playHintLabel()->text(), u"没有打开的课程"_qs);
    panel->closeButton()->click();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(panel->closeButton()->accessibleName(), u"收起原文"_qs);
}

TEST_F(LinkedPanel, PauseMarkersStayWithTheirSentence) {
    make();
    using Kind = TranscriptRowsView::Item::Kind;
    const Chunk a = sentence(0, u"before"_qs), b = sentence(30, u"after the break"_qs);
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    model->document().open(dir.path() + u"/lesson"_qs);
    commitSentences(*model, {a, b});
    for (const SessionEvent& e : {SessionEvent{SessionEvent::Kind::start, 0, t0},
                                  SessionEvent{SessionEvent::Kind::pause, 20, t0.addSecs(20)},
                                  SessionEvent{SessionEvent::Kind::resume, 20, t0.addSecs(110)}})
        model->document().recordSession(e);
    ASSERT_EQ(kinds(), (std::vector<Kind>{Kind::row, Kind::pause, Kind::row}));
    EXPECT_EQ(panel->rows()->item(1).text, u"此处暂停 1.5 分钟"_qs);
    panel->setQuery(u"before"_qs); // the marker hides with its sentence
    EXPECT_EQ(kinds(), std::vector<Kind>{Kind::row});
}

TEST_F(LinkedPanel, RowsUpdateInPlaceWhenATranslationArrives) {
    make();
    std::vector<Chunk> chunks = sentences(30);
    commitSentences(*model, chunks);
    const QRect firstBefore = *panel->rows()->rowRect(chunks[0].id);
    const double heightBefore = panel->rows()->contentHeight();
    model->document().setTranslation(chunks.size() - 1, chunks.back().id, QString()); // a failed translation
    EXPECT_LT(panel->rows()->contentHeight(), heightBefore); // the last row lost its Chinese line
    model->document().setTranslation(chunks.size() - 1, chunks.back().id, u"新的译文"_qs);
    EXPECT_DOUBLE_EQ(panel->rows()->contentHeight(), heightBefore);
    EXPECT_EQ(*panel->rows()->rowRect(chunks[0].id), firstBefore);
    EXPECT_EQ(panel->rows()->item(panel->rows()->itemCount() - 1).chunk.zh, u"新的译文"_qs);
}

TEST_F(LinkedPanel, ClickingAWordChoosesTheRowAndOpensItsPopover) {
    make();
    const Chunk a = sentence(0, u"Entropy always grows"_qs, u"熵总是增加"_qs);
    commitSentences(*model, {a});
    const std::optional<QRect> word = panel->rows()->wordRect(a.id, 2);
    ASSERT_TRUE(word);
    QTest::mouseClick(panel->rows()->viewport(), Qt::LeftButton, {}, word->center());
    ASSERT_EQ(selected, std::vector<QUuid>{a.id});
    ASSERT_NE(panel->wordPopup(), nullptr);
    EXPECT_EQ(panel->wordPopup()->request().word, u"grows"_qs);
    EXPECT_EQ(panel->wordPopup()->request().chunk.id, a.id);

    // A click on the time chooses the row and opens nothing.
    panel->wordPopup()->close();
    settle();
    QTest::mouseClick(panel->rows()->viewport(), Qt::LeftButton, {}, panel->rows()->timeRect(a.id)->center());
    EXPECT_EQ(selected.size(), 2u);
    EXPECT_EQ(panel->wordPopup(), nullptr);
    // Hit tests find the parts.
    EXPECT_EQ(panel->rows()->hitTest(panel->rows()->playRect(a.id)->center()).part, TranscriptRowsView::Hit::Part::play);
    EXPECT_EQ(panel->rows()->hitTest(word->center()).wordText, u"grows"_qs);
}

TEST_F(LinkedPanel, QuestionMenuFollowsTheTagAndTheLessonsWritability) {
    make();
    const Chunk a = sentence(0, u"Any questions?"_qs);
    commitSentences(*model, {a});
    std::unique_ptr<QMenu> menu(panel->contextMenuFor(a.id, nullptr));
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), u"标为提问"_qs);
    EXPECT_FALSE(menu->actions()[0]->isEnabled()); // no lesson open

    storeLesson(dir.path() + QStringLiteral("/lesson"), {a});
    model->document().open(dir.path() + QStringLiteral("/lesson"));
    menu.reset(panel->contextMenuFor(a.id, nullptr));
    ASSERT_TRUE(menu->actions()[0]->isEnabled());
    menu->actions()[0]->trigger();
    EXPECT_TRUE(model->questionIDs().contains(a.id));
    EXPECT_TRUE(panel->rows()->item(0).question);
    menu.reset(panel->contextMenuFor(a.id, nullptr));
    EXPECT_EQ(menu->actions()[0]->text(), u"不是提问"_qs);
    menu->actions()[0]->trigger();
    EXPECT_FALSE(model->questionIDs().contains(a.id));
}

TEST_F(LinkedPanel, LiveLessonKeepsTheNewestSentenceInViewUntilTheUserScrolls) {
    make(false, true);
    std::vector<Chunk> chunks = sentences(40);
    commitSentences(*model, chunks);
    TranscriptRowsView* rows = panel->rows();
    ASSERT_GT(rows->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(atBottom(rows));
    model->transcriptPipeline().liveLine().setPartial(u"and now the unfinished"_qs);
    EXPECT_TRUE(atBottom(rows));
    EXPECT_EQ(rows->item(rows->itemCount() - 1).kind, TranscriptRowsView::Item::Kind::partial);

    wheel(rows, 240); // the user scrolls up
    settle();
    EXPECT_TRUE(panel->followingPaused());
    EXPECT_TRUE(panel->resumeButton()->isVisibleTo(panel.get()));
    EXPECT_EQ(panel->resumeButton()->text(), u"回到最新 ↓"_qs);
    EXPECT_EQ(panel->resumeButton()->objectName(), u"transcript-resume"_qs);
    const int held = rows->verticalScrollBar()->value();
    commitSentences(*model, {sentence(400, u"A new sentence arrives"_qs)});
    EXPECT_EQ(rows->verticalScrollBar()->value(), held);
    QTest::qWait(50);
    EXPECT_TRUE(panel->followingPaused()); // quiet does not resume following

    panel->resumeButton()->click();
    EXPECT_TRUE(atBottom(rows));
    EXPECT_FALSE(panel->followingPaused());
    EXPECT_FALSE(panel->resumeButton()->isVisibleTo(panel.get()));

    // Scrolling back down by hand to the end resumes following too.
    wheel(rows, 240);
    settle();
    ASSERT_TRUE(panel->followingPaused());
    rows->verticalScrollBar()->setValue(rows->verticalScrollBar()->maximum());
    settle();
    EXPECT_FALSE(panel->followingPaused());
}

TEST_F(LinkedPanel, RevealForTheOpenLessonCentresTheSentenceClearingOnlyASearchThatHidesIt) {
    make();
    const std::vector<Chunk> chunks = sentences(60);
    commitSentences(*model, chunks);
    panel->setQuery(u"number 1"_qs);
    // A sentence the search lists: the search stays.
    reveal = TranscriptReveal{newUuid(), QString(), chunks[14].id}; // no lesson open: both folders absent
    panel->revealChanged();
    EXPECT_EQ(panel->query(), u"number 1"_qs);
    EXPECT_EQ(panel->rows()->rowIDs().size(), 11u);
    // One it hides: the search goes, and every sentence is back around it.
    reveal = TranscriptReveal{newUuid(), QString(), chunks[30].id};
    panel->revealChanged();
    EXPECT_TRUE(panel->query().isEmpty());
    const QRect row = *panel->rows()->rowRect(chunks[30].id);
    EXPECT_NEAR(row.center().y(), panel->rows()->viewport()->height() / 2, row.height());

    // Another lesson's request changes nothing.
    panel->rows()->verticalScrollBar()->setValue(0);
    reveal = TranscriptReveal{newUuid(), dir.path() + QStringLiteral("/other"), chunks[50].id};
    panel->revealChanged();
    EXPECT_EQ(panel->rows()->verticalScrollBar()->value(), 0);
}

} // namespace
} // namespace pelmor

namespace pelmor {
namespace {

TEST_F(LinkedPanel, RowsAreListItemsForAssistiveTechnologies) {
    make();
    const Chunk a = sentence(0, u"one"_qs), b = sentence(65, u"two"_qs, u"二"_qs);
    commitSentences(*model, {a, b});
    panel->setActiveChunkID(b.id);
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(panel->rows());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::List);
    ASSERT_EQ(list->childCount(), 2);
    QAccessibleInterface* row = list->child(1);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->text(QAccessible::Name), u"当前原句 · 01:05"_qs);
    EXPECT_EQ(row->text(QAccessible::Description), u"transcript-row-"_qs + b.id.toString(QUuid::WithoutBraces).toUpper());
    EXPECT_EQ(row->text(QAccessible::Value), u"two\n二"_qs);
    EXPECT_TRUE(row->state().selected);
    EXPECT_EQ(list->indexOfChild(row), 1);
    EXPECT_EQ(list->child(0)->text(QAccessible::Name), u"原句 · 00:00"_qs);
    EXPECT_FALSE(list->child(0)->state().selected);
    EXPECT_EQ(list->child(1), row); // one interface per row

    // The time and play buttons, and the question action of the row.
    ASSERT_EQ(row->childCount(), 2);
    QAccessibleInterface* time = row->child(0);
    QAccessibleInterface* play = row->child(1);
    const QString upper = b.id.toString(QUuid::WithoutBraces).toUpper();
    EXPECT_EQ(time->text(QAccessible::Name), u"选择 01:05 的原文"_qs);
    EXPECT_EQ(time->text(QAccessible::Description), u"transcript-select-"_qs + upper);
    EXPECT_EQ(play->text(QAccessible::Name), u"从 01:05 连续播放"_qs);
    EXPECT_EQ(play->text(QAccessible::Description), u"transcript-play-"_qs + upper);
    // The identifiers the automation dump reads, although the elements have no object of their own.
    EXPECT_EQ(row->object(), nullptr);
    EXPECT_EQ(accessibleIdentifier(row), u"transcript-row-"_qs + upper);
    EXPECT_EQ(accessibleIdentifier(time), u"transcript-select-"_qs + upper);
    EXPECT_EQ(accessibleIdentifier(play), u"transcript-play-"_qs + upper);
    EXPECT_EQ(accessibleIdentifier(list), panel->rows()->objectName());
    EXPECT_TRUE(play->state().disabled); // no lesson open
    EXPECT_EQ(play->text(QAccessible::Help), u"没有打开的课程"_qs);
    EXPECT_EQ(row->indexOfChild(play), 1);
    time->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(selected, std::vector<QUuid>{b.id});
    ASSERT_EQ(row->actionInterface()->actionNames(), QStringList{u"标为提问"_qs});
    row->actionInterface()->doAction(u"标为提问"_qs); // no writable lesson: nothing changes
    EXPECT_FALSE(model->questionIDs().contains(b.id));
    storeLesson(dir.path() + u"/lesson"_qs, {a, b});
    model->document().open(dir.path() + u"/lesson"_qs);
    row->actionInterface()->doAction(u"标为提问"_qs);
    EXPECT_TRUE(model->questionIDs().contains(b.id));
    EXPECT_EQ(row->actionInterface()->actionNames(), QStringList{u"不是提问"_qs});

    // A sentence that leaves the list leaves no interface behind.
    const QAccessible::Id rowID = QAccessible::uniqueId(row);
    storeLesson(dir.path() + u"/other"_qs, {a});
    model->document().open(dir.path() + u"/other"_qs);
    EXPECT_EQ(list->childCount(), 1);
    EXPECT_EQ(QAccessible::accessibleInterface(rowID), nullptr);
}

} // namespace
} // namespace pelmor

namespace pelmor {
namespace {

// Rows of a lesson of hours are laid out only once seen: wherever the pane is taken, the rows on
// screen have their real heights, the words under the pointer are the ones hit, and rows measured on
// arrival never move what is already on screen.
class LongLessonPanel : public LinkedPanel {
protected:
    std::vector<Chunk> chunks;

    void SetUp() override {
        LinkedPanel::SetUp();
        // Lengths that wrap over one to five lines, so that no guess is right by luck.
        for (int i = 0; i < 2400; ++i) {
            QString en = QStringLiteral("Sentence %1 opens with entropy").arg(i);
            for (int k = 0; k < i % 7; ++k) en += QStringLiteral(" and then goes on about heat engines");
            chunks.push_back(sentence(i * 4, en + QLatin1Char('.'), QStringLiteral("第 %1 句讲熵。").arg(i).repeated(1 + i % 3)));
        }
        storeLesson(dir.path() + QStringLiteral("/lesson"), chunks);
        model->document().open(dir.path() + QStringLiteral("/lesson"));
        make();
    }

    // Every row in view: in order without overlapping, each word and the Chinese line inside its row.
    void expectRowsInViewWhole() {
        TranscriptRowsView* rows = panel->rows();
        const QRect view = rows->viewport()->rect();
        std::optional<QRect> previous;
        int seen = 0;
        for (const Chunk& c : chunks) {
            ASSERT_TRUE(rows->rowRect(c.id));
            const QRect row = *rows->rowRect(c.id);
            if (!row.intersects(view)) continue;
            ++seen;
            if (previous) EXPECT_GT(row.top(), previous->bottom()) << c.en.toStdString();
            previous = row;
            const std::size_t words = TranscriptWords(c.en).words().size();
            ASSERT_TRUE(rows->wordRect(c.id, words - 1)) << c.en.toStdString() << " " << words;
            ASSERT_TRUE(rows->translationRect(c.id));
            const QRect last = *rows->wordRect(c.id, words - 1);
            EXPECT_TRUE(row.contains(last)) << c.en.toStdString();
            EXPECT_TRUE(row.contains(*rows->translationRect(c.id))) << c.en.toStdString();
        }
        EXPECT_GT(seen, 1);
    }

    // A click on word `index` of the sentence opens the popover of that word.
    void expectWordClicks(const Chunk& c, std::size_t index) {
        TranscriptRowsView* rows = panel->rows();
        const std::optional<QRect> word = rows->wordRect(c.id, index);
        ASSERT_TRUE(word);
        ASSERT_TRUE(rows->viewport()->rect().contains(*word));
        const QString expected = TranscriptWords(c.en).words()[index];
        EXPECT_EQ(rows->hitTest(word->center()).wordText, expected);
        QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, word->center());
        ASSERT_NE(panel->wordPopup(), nullptr);
        EXPECT_EQ(panel->wordPopup()->request().chunk.id, c.id);
        EXPECT_EQ(panel->wordPopup()->request().word, expected);
        panel->wordPopup()->close();
        settle();
    }
};

TEST_F(LongLessonPanel, TheEndTheMiddleAndASearchHitAreLaidOutWhereTheyAreShown) {
    TranscriptRowsView* rows = panel->rows();
    expectRowsInViewWhole();
    expectWordClicks(chunks[1], 2);

    // The end, as the scroll bar's end takes it: the last row sits whole at the bottom.
    QScrollBar* bar = rows->verticalScrollBar();
    bar->setValue(bar->maximum());
    settle();
    EXPECT_EQ(bar->value(), bar->maximum());
    const QRect last = *rows->rowRect(chunks.back().id);
    EXPECT_LE(last.bottom(), rows->viewport()->height());
    EXPECT_GT(last.bottom(), rows->viewport()->height() - 40);
    expectRowsInViewWhole();
    expectWordClicks(chunks.back(), 4);

    // A sentence revealed far from anything seen is centred.
    reveal = TranscriptReveal{newUuid(), model->store()->folder(), chunks[1234].id};
    panel->revealChanged();
    settle();
    const QRect middle = *rows->rowRect(chunks[1234].id);
    EXPECT_NEAR(middle.center().y(), rows->viewport()->height() / 2, 2);
    expectRowsInViewWhole();
    expectWordClicks(chunks[1234], 1);

    // A search lists its hit; cleared, it brings back the revealed sentence at the centre.
    panel->setQuery(QStringLiteral("Sentence 2001 opens"));
    settle();
    ASSERT_EQ(rows->rowIDs(), std::vector<QUuid>{chunks[2001].id});
    expectWordClicks(chunks[2001], 3);
    panel->setQuery({});
    settle();
    ASSERT_EQ(rows->rowIDs().size(), chunks.size());
    // (the scroll bar came back with the rows: the narrower rows may wrap anew)
    EXPECT_NEAR(rows->rowRect(chunks[1234].id)->center().y(), rows->viewport()->height() / 2,
                rows->rowRect(chunks[1234].id)->height());
    expectRowsInViewWhole();
    expectWordClicks(chunks[1234], 5);

    // Anywhere the scroll bar is dragged to.
    bar->setValue(bar->maximum() / 3);
    settle();
    expectRowsInViewWhole();
}

// Every row shows its own sentence, in order and without overlapping, however the lesson changes: a
// long translation arriving for a row far below the view (which grows as its text says), a pause
// marker put in the middle (every row after it moves a place), and another lesson in its place.
TEST_F(LongLessonPanel, EveryRowShowsItsSentenceAfterChangesInTheMiddleAndAnotherLesson) {
    TranscriptRowsView* rows = panel->rows();
    using Kind = TranscriptRowsView::Item::Kind;
    const auto expectRows = [&](const std::vector<Chunk>& lesson) {
        std::size_t next = 0;
        std::optional<QRect> previous;
        for (int i = 0; i < rows->itemCount(); ++i) {
            const TranscriptRowsView::Item& item = rows->item(i);
            if (item.kind != Kind::row) continue;
            ASSERT_LT(next, lesson.size()) << i;
            const Chunk& c = lesson[next++];
            ASSERT_EQ(item.chunk.id, c.id) << i;
            ASSERT_EQ(item.chunk.en, c.en) << i;
            ASSERT_EQ(item.chunk.zh, c.zh) << i;
            ASSERT_EQ(item.chunk.startSec, c.startSec) << i;
            const QRect row = *rows->rowRect(c.id);
            if (previous) ASSERT_GT(row.top(), previous->bottom()) << i;
            previous = row;
        }
        EXPECT_EQ(next, lesson.size());
        EXPECT_EQ(panel->countLabel()->text(), QStringLiteral("%1 / %1 句").arg(lesson.size()));
    };
    expectRows(chunks);

    const std::size_t far = 2000;
    const int before = rows->rowRect(chunks[far].id)->height();
    chunks[far].zh = QStringLiteral("一段很长的译文，").repeated(30);
    ASSERT_TRUE(model->document().setTranslation(far, chunks[far].id, chunks[far].zh));
    EXPECT_GT(rows->rowRect(chunks[far].id)->height(), before + 60);
    expectRows(chunks);

    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    for (const SessionEvent& e : {SessionEvent{SessionEvent::Kind::start, 0, t0},
                                  SessionEvent{SessionEvent::Kind::pause, 1200 * 4 - 0.5, t0.addSecs(4800)},
                                  SessionEvent{SessionEvent::Kind::resume, 1200 * 4 - 0.5, t0.addSecs(4890)}})
        model->document().recordSession(e);
    int pause = -1;
    for (int i = 0; i < rows->itemCount(); ++i)
        if (rows->item(i).kind == Kind::pause) {
            EXPECT_EQ(pause, -1) << "a second marker at " << i;
            pause = i;
        }
    ASSERT_GE(pause, 0);
    EXPECT_EQ(rows->item(pause + 1).chunk.id, chunks[1200].id);
    expectRows(chunks);

    std::vector<Chunk> other;
    for (int i = 0; i < int(chunks.size()); ++i)
        other.push_back(sentence(i * 3, QStringLiteral("Another lesson's sentence %1 on tides.").arg(i),
                                 QStringLiteral("潮汐第 %1 句。").arg(i).repeated(1 + i % 4)));
    storeLesson(dir.path() + QStringLiteral("/other"), other);
    model->document().open(dir.path() + QStringLiteral("/other"));
    settle();
    EXPECT_EQ(kinds().size(), other.size());
    expectRows(other);
    chunks = other;
    expectRowsInViewWhole();
}

TEST_F(LongLessonPanel, RowsMeasuredOnArrivalDoNotMoveTheRowsOnScreen) {
    TranscriptRowsView* rows = panel->rows();
    QScrollBar* bar = rows->verticalScrollBar();
    bar->setValue(bar->maximum() / 2); // far from every row measured so far
    settle();
    const QUuid held = rows->hitTest(rows->viewport()->rect().center()).chunkID;
    ASSERT_FALSE(held.isNull());
    // Step by step upwards, as a wheel does: the rows above arrive and are measured.
    for (int step = 0; step < 20; ++step) {
        const QRect before = *rows->rowRect(held);
        bar->setValue(bar->value() - 24);
        settle();
        EXPECT_EQ(rows->rowRect(held)->top(), before.top() + 24) << step;
    }
    expectRowsInViewWhole();
}

} // namespace
} // namespace pelmor

namespace pelmor {
namespace {

// The pane narrowed (the scroll bar coming back with the rows, a moved divider): every row wraps anew,
// and the row being read keeps its place on screen: the first one in view, also where the view's top
// falls in the gap above it, or the row whose word's popover is open, which hangs from that word.
TEST_F(LongLessonPanel, RowsMeasuredAnewAtANewWidthKeepTheRowBeingReadInPlace) {
    TranscriptRowsView* rows = panel->rows();
    for (const bool word : {false, true}) {
        SCOPED_TRACE(word ? "a word's popover open lower in the pane" : "the view's top in the gap above a row");
        panel->resize(360, 400);
        rows->scrollRowTo(chunks[1000 + 300 * int(word)].id, word ? 0 : 4);
        settle();
        QUuid held = chunks[1000].id;
        if (word) {
            held = rows->hitTest(QPoint(rows->viewport()->width() / 2, rows->viewport()->height() * 2 / 3)).chunkID;
            ASSERT_FALSE(held.isNull());
            ASSERT_NE(held, chunks[1300].id);
            const std::optional<QRect> first = rows->wordRect(held, 0);
            ASSERT_TRUE(first);
            QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, first->center());
            ASSERT_NE(panel->wordPopup(), nullptr);
            settle();
        }
        const QRect before = *rows->rowRect(held);
        ASSERT_TRUE(rows->viewport()->rect().contains(before.topLeft()));
        panel->resize(290, 400);
        settle();
        EXPECT_EQ(rows->rowRect(held)->top(), before.top());
        expectRowsInViewWhole();
        if (panel->wordPopup()) panel->wordPopup()->close();
        settle();
    }
}

} // namespace
} // namespace pelmor
