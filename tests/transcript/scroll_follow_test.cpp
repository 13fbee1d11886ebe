// Scroll following: the probe over one scroll area (with the caller's clock), the transcript list's
// rules and the whole-lesson panel's rules, each as a run of events and what it must answer.
#include "transcript/scroll_follow.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace pelmor {
namespace {

using Anchor = ScrollRequest::Anchor;
const ScrollRequest toBottom{ScrollRequest::bottomItem(), Anchor::bottom};

// Takes the content height, the offset of the visible top and the view height. What is left below
// the view is content - top - height, so geometry(2000, 1600) has 2000 - 1600 - 400 = 0 left and
// is at the bottom.
ScrollGeometry geometry(double content, double top, double height = 400) { return {content, top, height}; }

// Two tolerances apply. atBottom accepts 4 left below the view and refuses 4.5, while a pass
// leaves the view alone at 1 point from the bottom position and moves it at 1.5. So a view that
// counts as at the bottom can still be moved.
TEST(ScrollProbe, AtBottomAndPinningTolerances) {
    EXPECT_TRUE(ScrollProbe::atBottom(geometry(1000, 596)));   // 4 below the visible bottom
    EXPECT_FALSE(ScrollProbe::atBottom(geometry(1000, 595.5))); // 4.5 below
    EXPECT_TRUE(ScrollProbe::atBottom(geometry(300, 0)));       // shorter than the view

    ScrollProbe probe;
    // runPass answers for a pass queued earlier, so each check below first queues one: here by
    // starting to follow, later by scheduleBottom.
    EXPECT_TRUE(probe.setFollowing(true).queuePass);
    EXPECT_EQ(probe.runPass(geometry(1000, 599)), std::nullopt); // 1 point from the bottom position: stays
    EXPECT_TRUE(probe.scheduleBottom().queuePass);
    EXPECT_EQ(probe.runPass(geometry(1000, 598.5)), 600.0);       // 1.5 points: moved
    EXPECT_TRUE(probe.scheduleBottom().queuePass);
    // 300 - 400 would be negative, so the bottom position stops at 0, where the view already is.
    EXPECT_EQ(probe.runPass(geometry(300, 0)), std::nullopt);    // short content: bottom position 0
    EXPECT_TRUE(probe.scheduleBottom().queuePass);
    EXPECT_EQ(probe.runPass(std::nullopt), std::nullopt);        // the area is gone
}

// One step of a probe run: what happens, and the report and pass request it must give.
struct ProbeStep {
    std::string what;
    std::function<ScrollProbe::Effects(ScrollProbe&)> act;
    // Empty means the probe has nothing to tell the list; false says that the user left the
    // bottom, true that the user is at the bottom.
    std::optional<bool> report;
    bool queuePass;
    bool followingAfter;
};

void run(ScrollProbe& probe, const std::vector<ProbeStep>& steps) {
    for (const ProbeStep& s : steps) {
        const ScrollProbe::Effects e = s.act(probe);
        EXPECT_EQ(e.report, s.report) << s.what;
        EXPECT_EQ(e.queuePass, s.queuePass) << s.what;
        EXPECT_EQ(probe.following(), s.followingAfter) << s.what;
        // A pass still pending would swallow the next request, and a later step could not expect
        // queuePass again. This geometry is already at the bottom, so the pass only clears the
        // queue and its answer is not needed.
        if (e.queuePass) probe.runPass(geometry(2000, 1600)); // the queued pass runs before the next event
    }
}

// boundsChanged does not say who moved the view, so the probe goes by the time since the last
// wheel over the list. The wheel at 20.0 makes the move at 20.2 the user's: reported and not
// pinned. The move at 24.0 comes 4 s after it, so it is automatic and is pinned again.
TEST(ScrollProbe, TellsTheUsersScrollingFromAutomaticMovement) {
    ScrollProbe probe;
    const ScrollGeometry bottom = geometry(2000, 1600), away = geometry(2000, 900);
    // A wheel delta of 0 only opens the time window, while 120 pauses at once without waiting for
    // a move. The last step ends at the bottom: had the wheel at 40.0 counted, the move at 40.1
    // would report true.
    run(probe, {
        {"the list follows", [](ScrollProbe& p) { return p.setFollowing(true); }, std::nullopt, true, true},
        {"content grows", [](ScrollProbe& p) { return p.contentResized(); }, std::nullopt, true, true},
        {"automatic movement is pinned again", [&](ScrollProbe& p) { return p.boundsChanged(10.0, away); },
         std::nullopt, true, true},
        {"a sideways wheel over the list", [](ScrollProbe& p) { return p.wheel(20.0, 0, true); }, std::nullopt, false,
         true},
        {"movement within 0.25 s is the user's", [&](ScrollProbe& p) { return p.boundsChanged(20.2, away); }, false,
         false, false},
        {"no pinning while not following", [](ScrollProbe& p) { return p.contentResized(); }, std::nullopt, false,
         false},
        {"3 s of quiet resume nothing", [&](ScrollProbe& p) { return p.boundsChanged(23.2, away); }, std::nullopt,
         false, false},
        {"the list writes its wish back", [](ScrollProbe& p) { return p.setFollowing(true); }, std::nullopt, true,
         true},
        {"movement after the wheel window is automatic", [&](ScrollProbe& p) { return p.boundsChanged(24.0, away); },
         std::nullopt, true, true},
        {"an upward wheel pauses at once, nothing moved yet", [](ScrollProbe& p) { return p.wheel(30.0, 120, true); },
         false, false, false},
        {"a wheel over another window changes nothing", [](ScrollProbe& p) { return p.wheel(40.0, 120, false); },
         std::nullopt, false, false},
        {"so a later movement is not the user's", [&](ScrollProbe& p) { return p.boundsChanged(40.1, bottom); },
         std::nullopt, false, false},
    });
}

// While the scroller is held, reports come from its position and not from wheel times.
// setFollowing(true) still records the wish but queues no pass, since pinning would work against
// the user's drag.
TEST(ScrollProbe, LiveScrollReportsAndBlocksPinning) {
    ScrollProbe probe;
    // Top 800 leaves 800 below the view and reports false; top 1597 leaves 2000 - 1597 - 400 = 3,
    // within the tolerance of 4, and reports true. Releasing reports the position once more, and
    // after that growth queues a pass again.
    run(probe, {
        {"following", [](ScrollProbe& p) { return p.setFollowing(true); }, std::nullopt, true, true},
        {"the user grabs the scroller", [](ScrollProbe& p) { p.liveScrollStarted(); return ScrollProbe::Effects{}; },
         std::nullopt, false, true},
        {"dragged up", [](ScrollProbe& p) { return p.liveScrolled(geometry(2000, 800)); }, false, false, false},
        {"content grows while held: no pin", [](ScrollProbe& p) { return p.setFollowing(true); }, std::nullopt, false,
         true},
        {"back at the bottom", [](ScrollProbe& p) { return p.liveScrolled(geometry(2000, 1597)); }, true, false,
         true},
        {"released at the bottom", [](ScrollProbe& p) { return p.liveScrollEnded(geometry(2000, 1597)); }, true,
         false, true},
        {"growth pins again", [](ScrollProbe& p) { return p.contentResized(); }, std::nullopt, true, true},
    });
    EXPECT_FALSE(probe.liveScroll());
}

// At most one pass is pending. Requests made before it runs queue nothing more, because the pass
// works from the geometry it is given when it runs and so covers them all.
TEST(ScrollProbe, OnePassAtATime) {
    ScrollProbe probe;
    EXPECT_TRUE(probe.setFollowing(true).queuePass);
    EXPECT_FALSE(probe.contentResized().queuePass);
    EXPECT_FALSE(probe.boundsChanged(1.0, geometry(2000, 0)).queuePass);
    EXPECT_EQ(probe.runPass(geometry(2000, 0)), 1600.0);
    EXPECT_TRUE(probe.contentResized().queuePass);
    // Detaching forgets a live scroll and the wheel window, not the wish to follow.
    probe.runPass(std::nullopt);
    // A delta of 0 opens the wheel window but leaves the probe following; an upward delta would
    // clear the wish that is checked after detach.
    probe.wheel(5.0, 0, true);
    probe.liveScrollStarted();
    probe.detach();
    EXPECT_FALSE(probe.liveScroll());
    EXPECT_TRUE(probe.following());
    // 5.1 is only 0.1 s after the wheel. Had detach kept the wheel window, this move would count
    // as the user's and queue no pass.
    EXPECT_TRUE(probe.boundsChanged(5.1, geometry(2000, 0)).queuePass);
}

// What carries over from step to step is the pause; whether following is on is passed in by the
// caller. userScrolled(false) sets the pause, and userScrolled(true), resume or a new first
// sentence clears it. Quiet changes nothing, as no call here is given a time.
TEST(ListFollow, FollowsUntilTheUserScrollsAway) {
    ListFollow list;
    struct Step {
        std::string what;
        std::function<std::optional<ScrollRequest>(ListFollow&)> act;
        std::optional<ScrollRequest> scroll;
        bool resumeShown;
    };
    const QUuid first = QUuid::createUuid();
    const std::vector<Step> steps = {
        {"first shown", [](ListFollow& l) { return l.lastChanged(true); }, toBottom, false},
        {"a sentence arrives", [](ListFollow& l) { return l.lastChanged(true); }, toBottom, false},
        {"the user scrolls up", [](ListFollow& l) { l.userScrolled(false); return std::optional<ScrollRequest>{}; },
         std::nullopt, true},
        {"a sentence arrives while paused", [](ListFollow& l) { return l.lastChanged(true); }, std::nullopt, true},
        {"3 s of quiet", [](ListFollow&) { return std::optional<ScrollRequest>{}; }, std::nullopt, true},
        {"the translation arrives while paused", [](ListFollow& l) { return l.lastChanged(true); }, std::nullopt,
         true},
        {"the user scrolls back to the bottom",
         [](ListFollow& l) { l.userScrolled(true); return std::optional<ScrollRequest>{}; }, std::nullopt, false},
        {"partial text changes", [](ListFollow& l) { return l.lastChanged(true); }, toBottom, false},
        {"paused again", [](ListFollow& l) { l.userScrolled(false); return std::optional<ScrollRequest>{}; },
         std::nullopt, true},
        {"the resume button", [](ListFollow& l) { return l.resume(); }, toBottom, false},
        {"paused again", [](ListFollow& l) { l.userScrolled(false); return std::optional<ScrollRequest>{}; },
         std::nullopt, true},
        {"another lesson (new first sentence)", [](ListFollow& l) { return l.firstChanged(true); }, toBottom, false},
        {"paused, then following switched off", [](ListFollow& l) { l.userScrolled(false); return l.lastChanged(false); },
         std::nullopt, true},
        {"a filter change while following", [&](ListFollow& l) { return l.filterChanged(true, first); }, std::nullopt,
         true},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.act(list), s.scroll) << s.what;
        EXPECT_EQ(list.resumeShown(true), s.resumeShown) << s.what;
    }
    // Off: no resume bar even though paused; a filter change shows its first sentence at the top.
    EXPECT_TRUE(list.paused());
    EXPECT_FALSE(list.resumeShown(false));
    EXPECT_EQ(list.filterChanged(false, first), (ScrollRequest{first, Anchor::top}));
    EXPECT_EQ(list.filterChanged(false, std::nullopt), std::nullopt);
    // With following off, a new first sentence asks for no scroll. The pause seen above is still
    // gone after these calls, so it does not carry over if following is switched on later.
    EXPECT_EQ(list.firstChanged(false), std::nullopt);
    EXPECT_FALSE(list.paused());
}

// Follow is on and nothing is played, so the target is the newest sentence. A user scroll pauses
// wherever it happens; here a move from away to the bottom, or resume, ends the pause.
TEST(PanelFollow, SubtitleConfigurationFollowsTheNewestSentence) {
    PanelFollow panel;
    const bool follow = true, idle = false;
    // Left below the view: 0 for bottom, 1600 for up and 3000 - 2594 - 400 = 6 for nearBottom. The
    // panel still takes 6 as the bottom, where ScrollProbe refuses 4.5.
    const ScrollGeometry bottom = geometry(3000, 2600), up = geometry(3000, 1000), nearBottom = geometry(3000, 2594);
    EXPECT_EQ(panel.newestChanged(follow, idle).scroll, toBottom); // first appearance
    // Records at-bottom as the starting state. Without it, the same geometry further down could
    // count as arriving at the bottom and end the pause.
    panel.geometryChanged(bottom, follow, idle);

    panel.userScrollStarted(); // even at the bottom, a user scroll pauses
    EXPECT_TRUE(panel.resumeShown(follow, idle));
    EXPECT_EQ(PanelFollow::resumeTitle(idle), u"回到最新 ↓"_qs);
    EXPECT_EQ(panel.newestChanged(follow, idle).scroll, std::nullopt); // a new sentence does not jump
    panel.geometryChanged(bottom, follow, idle); // resting at the bottom is no change to at-bottom
    EXPECT_TRUE(panel.paused());

    // Leaving the bottom first is needed: it makes the next call a change to at-bottom, and that
    // change is what resumes.
    panel.geometryChanged(up, follow, idle);
    panel.geometryChanged(nearBottom, follow, idle); // within 6 points of the end: follows again
    EXPECT_FALSE(panel.paused());
    EXPECT_FALSE(panel.resumeShown(follow, idle));
    EXPECT_EQ(panel.newestChanged(follow, idle).scroll, toBottom);

    panel.userScrollStarted();
    EXPECT_EQ(panel.resume(std::nullopt).scroll, toBottom);
    EXPECT_FALSE(panel.paused());
}

// Following the newest sentence is off and playback is on, so the target is the played sentence,
// centred. Being at the bottom does not end a pause here; resume does, and so does a reveal in
// this lesson.
TEST(PanelFollow, MainWindowConfigurationFollowsThePlayedSentence) {
    PanelFollow panel;
    const bool noFollow = false;
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    struct Step {
        std::string what;
        std::function<PanelFollow::Effects(PanelFollow&)> act;
        bool clearQuery;
        std::optional<ScrollRequest> scroll;
        bool resumeShown; // while playing
    };
    // activeChanged takes the sentence and whether its row is listed; revealChanged takes the
    // sentence, whether it is in this lesson and whether the search lists it. queryChanged takes
    // the query, the revealed sentence and the first listed one: an empty query centres the reveal
    // if there is one, while a search ignores it. geometry(100, 0) is shorter than the view and so
    // at the bottom, yet the pause stays.
    const std::vector<Step> steps = {
        {"playback moves to a", [&](PanelFollow& p) { return p.activeChanged(a, true); }, false,
         ScrollRequest{a, Anchor::center}, false},
        {"newest sentence changes: not followed in the main window",
         [&](PanelFollow& p) { return p.newestChanged(noFollow, true); }, false, std::nullopt, false},
        {"the user scrolls", [](PanelFollow& p) { p.userScrollStarted(); return PanelFollow::Effects{}; }, false,
         std::nullopt, true},
        {"playback moves to b while paused", [&](PanelFollow& p) { return p.activeChanged(b, true); }, false,
         std::nullopt, true},
        {"3 s of quiet", [](PanelFollow&) { return PanelFollow::Effects{}; }, false, std::nullopt, true},
        {"at the bottom while playing does not resume",
         [&](PanelFollow& p) { p.geometryChanged(geometry(100, 0), noFollow, true); return PanelFollow::Effects{}; },
         false, std::nullopt, true},
        {"the resume button centres the played sentence", [&](PanelFollow& p) { return p.resume(b); }, false,
         ScrollRequest{b, Anchor::center}, false},
        {"an active sentence hidden by the search", [&](PanelFollow& p) { return p.activeChanged(a, false); }, false,
         std::nullopt, false},
        {"no active sentence", [&](PanelFollow& p) { return p.activeChanged(std::nullopt, true); }, false,
         std::nullopt, false},
        {"paused again", [](PanelFollow& p) { p.userScrollStarted(); return PanelFollow::Effects{}; }, false,
         std::nullopt, true},
        {"a reveal for another lesson", [&](PanelFollow& p) { return p.revealChanged(a, false, false); }, false,
         std::nullopt, true},
        {"a reveal of a sentence the search lists keeps the search",
         [&](PanelFollow& p) { return p.revealChanged(a, true, true); }, false, ScrollRequest{a, Anchor::center}, false},
        {"paused again", [](PanelFollow& p) { p.userScrollStarted(); return PanelFollow::Effects{}; }, false,
         std::nullopt, true},
        {"a reveal of a sentence the search hides clears it",
         [&](PanelFollow& p) { return p.revealChanged(a, true, false); }, true, ScrollRequest{a, Anchor::center}, false},
        {"the cleared search returns to the reveal", [&](PanelFollow& p) { return p.queryChanged({}, a, b); }, false,
         ScrollRequest{a, Anchor::center}, false},
        {"a search scrolls to its first match", [&](PanelFollow& p) { return p.queryChanged(u"x"_qs, a, b); }, false,
         ScrollRequest{b, Anchor::top}, false},
        {"a search with no match", [&](PanelFollow& p) { return p.queryChanged(u"x"_qs, a, std::nullopt); }, false,
         std::nullopt, false},
        {"cleared without a reveal: the first sentence",
         [&](PanelFollow& p) { return p.queryChanged({}, std::nullopt, b); }, false, ScrollRequest{b, Anchor::top},
         false},
    };
    for (const Step& s : steps) {
        const PanelFollow::Effects e = s.act(panel);
        EXPECT_EQ(e.clearQuery, s.clearQuery) << s.what;
        EXPECT_EQ(e.scroll, s.scroll) << s.what;
        EXPECT_EQ(panel.resumeShown(noFollow, true), s.resumeShown) << s.what;
    }
    EXPECT_EQ(PanelFollow::resumeTitle(true), u"跟随播放 ↓"_qs);
    // Without playback the main window shows no resume button even when paused.
    panel.userScrollStarted();
    EXPECT_FALSE(panel.resumeShown(noFollow, false));
}

} // namespace
} // namespace pelmor
