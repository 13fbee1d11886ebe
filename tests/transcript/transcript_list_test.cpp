// The transcript list: placeholder texts, filter order, word and row taps, and following with the
// user's scrolling timed by the test's clock.
#include "transcript/scroll_follow_adapter.h"
#include "transcript/transcript_list_view.h"
#include "view_fixture.h"

#include <QMenu>
#include <QPushButton>
#include <QTest>

namespace pelmor {
namespace {

using namespace viewtest;

class TranscriptList : public ViewTest {
protected:
    double now = 100;
    std::unique_ptr<TranscriptListView> list;
    std::vector<QString> taps;

    void make() {
        TranscriptListView::Callbacks callbacks;
        callbacks.onTapChunk = [this](const Chunk& c) { taps.push_back(u"chunk "_qs + c.en); };
        callbacks.onTapWord = [this](const QString& w, const Chunk&) { taps.push_back(u"word "_qs + w); };
        callbacks.onContextMenu = [this](const Chunk& c) { taps.push_back(u"menu "_qs + c.en); };
        list = std::make_unique<TranscriptListView>(std::move(callbacks), nullptr, [this] { return now; });
        list->resize(360, 300);
        list->show();
        settle();
    }
    QString only() const {
        EXPECT_EQ(list->rows()->itemCount(), 1);
        return list->rows()->itemCount() ? list->rows()->item(0).text : QString();
    }
};

TEST_F(TranscriptList, PlaceholdersAndFilter) {
    make();
    EXPECT_EQ(only(), u"还没有原文"_qs);
    const Chunk a = sentence(0, u"a"_qs), b = sentence(1, u"b"_qs), c = sentence(2, u"c"_qs);
    list->setChunks({a, b, c});
    list->setFilter(QSet<QUuid>{});
    EXPECT_EQ(only(), u"没有匹配的原文"_qs);
    list->setPartial(u"partial words"_qs); // suppresses the placeholder
    EXPECT_EQ(list->rows()->item(0).kind, TranscriptRowsView::Item::Kind::partial);
    list->setPartial({});
    list->setFilter(QSet<QUuid>{c.id, a.id, newUuid()});
    ASSERT_EQ(list->rows()->itemCount(), 2);
    EXPECT_EQ(list->rows()->item(0).chunk.id, a.id);
    EXPECT_EQ(list->rows()->item(1).chunk.id, c.id);
}

TEST_F(TranscriptList, TapsReachTheirCallbacks) {
    make();
    const Chunk a = sentence(0, u"Heat flows downhill"_qs, u"热量往低处流"_qs);
    list->setChunks({a});
    list->setQuestionIDs({a.id});
    EXPECT_TRUE(list->rows()->item(0).question);
    QTest::mouseClick(list->rows()->viewport(), Qt::LeftButton, {}, list->rows()->wordRect(a.id, 1)->center());
    QTest::mouseClick(list->rows()->viewport(), Qt::LeftButton, {}, list->rows()->timeRect(a.id)->center());
    std::unique_ptr<QMenu> menu(list->contextMenuFor(a.id, nullptr));
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), u"这句的操作"_qs);
    menu->actions()[0]->trigger();
    EXPECT_EQ(taps, (std::vector<QString>{u"word flows"_qs, u"chunk Heat flows downhill"_qs,
                                          u"menu Heat flows downhill"_qs}));
}

TEST_F(TranscriptList, FollowingPausesOnTheUsersScrollAndNotOnQuiet) {
    make();
    list->setFollowLatest(true);
    std::vector<Chunk> chunks = sentences(40);
    list->setChunks(chunks);
    settle();
    TranscriptRowsView* rows = list->rows();
    ASSERT_GT(rows->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(atBottom(rows));

    // Growth of the last row is pinned by the probe's pass.
    chunks.back().zh = u"很长的译文，"_qs.repeated(20);
    list->setChunks(chunks);
    settle();
    EXPECT_TRUE(atBottom(rows));

    wheel(rows, 120);
    settle();
    EXPECT_TRUE(list->pausedFollowing());
    EXPECT_TRUE(list->resumeButton()->isVisibleTo(list.get()));
    const int held = rows->verticalScrollBar()->value();
    chunks.push_back(sentence(500, u"late sentence"_qs));
    list->setChunks(chunks);
    now += 3; // three quiet seconds later the list still waits for the user
    rows->verticalScrollBar()->setValue(held);
    settle();
    EXPECT_TRUE(list->pausedFollowing());
    EXPECT_EQ(rows->verticalScrollBar()->value(), held);

    // A sideways wheel makes the next movement the user's: back at the bottom, following resumes.
    wheel(rows, 0);
    rows->verticalScrollBar()->setValue(rows->verticalScrollBar()->maximum());
    settle();
    EXPECT_FALSE(list->pausedFollowing());
    EXPECT_FALSE(list->resumeButton()->isVisibleTo(list.get()));

    // Paused again; the resume button comes back to the newest line.
    wheel(rows, 120);
    settle();
    ASSERT_TRUE(list->pausedFollowing());
    list->resumeButton()->click();
    settle();
    EXPECT_TRUE(atBottom(rows));
    EXPECT_FALSE(list->pausedFollowing());

    // Off: no bar even when paused.
    wheel(rows, 120);
    settle();
    list->setFollowLatest(false);
    EXPECT_FALSE(list->resumeButton()->isVisibleTo(list.get()));
}

} // namespace
} // namespace pelmor
