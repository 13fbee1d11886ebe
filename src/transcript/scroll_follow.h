#pragma once
// When the transcript views scroll by themselves. Three small state machines, each fed events and
// answering with what to do, so the widgets only translate:
//  - ScrollProbe watches one scroll area: it tells the user's scrolling (a dragged scroller, or
//    movements within 0.25 s of a wheel event over the area) from automatic movements, reports after a
//    user scroll whether the view is at the bottom, and pins a following view to the bottom while the
//    content grows. Time comes from the caller (seconds of a monotonic clock).
//  - ListFollow is the transcript list's rule set (follow the newest line, pause on a user scroll).
//  - PanelFollow is the whole-lesson panel's rule set (active sentence, reveal requests, search,
//    newest sentence, resume button).
#include <QString>
#include <QUuid>

#include <optional>

namespace pelmor {

// Vertical geometry of a scroll area, y growing downwards from the top of the content.
struct ScrollGeometry {
    double contentHeight = 0;
    double visibleTop = 0;
    double visibleHeight = 0;

    double visibleBottom() const { return visibleTop + visibleHeight; }
    // The top of the visible area when it shows the end of the content (0 for short content).
    double bottomPosition() const;
};

class ScrollProbe {
public:
    static constexpr double atBottomTolerance = 4;
    static constexpr double wheelWindow = 0.25;
    static constexpr double pinTolerance = 1;

    // Whether the content ends at most 4 points below the visible bottom.
    static bool atBottom(const ScrollGeometry& g);

    struct Effects {
        std::optional<bool> report; // tell the list: the user scrolled; at the bottom or not
        bool queuePass = false;     // queue one pin-to-bottom pass on the event loop
    };

    bool following() const { return following_; }
    bool liveScroll() const { return liveScroll_; }
    bool passQueued() const { return bottomScheduled_; }

    // The list's wish, written on every update; asks for a pass when following.
    Effects setFollowing(bool on);
    // The visible area moved: the user's while a live scroll runs or within the wheel window, else
    // automatic (pinned again when following).
    Effects boundsChanged(double now, const ScrollGeometry& g);
    // The content changed size.
    Effects contentResized();
    void liveScrollStarted();
    Effects liveScrolled(const ScrollGeometry& g);
    Effects liveScrollEnded(const ScrollGeometry& g);
    // A wheel event; `overArea` false for one over another window or outside the area. Scrolling up
    // (towards earlier lines, delta > 0) stops following at once.
    Effects wheel(double now, double deltaY, bool overArea);
    Effects scheduleBottom();
    // The queued pass: the top to scroll to, or none (not following any more, a live scroll, no
    // area, or already within 1 point of the bottom position).
    std::optional<double> runPass(const std::optional<ScrollGeometry>& g);
    // Leaves the area: forgets the live scroll and the wheel window.
    void detach();

private:
    Effects report(const ScrollGeometry& g);

    bool following_ = false;
    bool liveScroll_ = false;
    double wheelUntil_ = 0;
    bool bottomScheduled_ = false;
};

// Where a scroll request puts an item.
struct ScrollRequest {
    enum class Anchor { center, top, bottom };
    static QUuid bottomItem() { return QUuid(); } // the invisible marker after the last item

    QUuid item; // a sentence id, or bottomItem()
    Anchor anchor = Anchor::center;
    bool operator==(const ScrollRequest&) const = default;
    bool isBottom() const { return item.isNull(); }
};

// The transcript list: following the newest line while `followLatest`, paused by a user scroll.
class ListFollow {
public:
    bool paused() const { return paused_; }
    // following, paused or off
    bool following(bool followLatest) const { return followLatest && !paused_; }
    bool resumeShown(bool followLatest) const { return followLatest && paused_; }

    // The last sentence changed (or the list was first shown), or the partial text changed.
    std::optional<ScrollRequest> lastChanged(bool followLatest) const;
    // The first sentence's id changed: another lesson, or the list filled or emptied.
    std::optional<ScrollRequest> firstChanged(bool followLatest);
    // The filter changed; `firstVisible` is the first shown sentence.
    std::optional<ScrollRequest> filterChanged(bool followLatest, const std::optional<QUuid>& firstVisible) const;
    std::optional<ScrollRequest> resume();
    // The probe's report after a user scroll.
    void userScrolled(bool atBottom) { paused_ = !atBottom; }

private:
    bool paused_ = false;
};

// The whole-lesson panel. `playing` is whether the model has a sentence at a playback position.
class PanelFollow {
public:
    static constexpr double atBottomTolerance = 6;
    static bool atBottom(const ScrollGeometry& g);

    struct Effects {
        bool clearQuery = false;
        std::optional<ScrollRequest> scroll;
    };

    bool paused() const { return paused_; }
    bool resumeShown(bool followLatest, bool playing) const { return paused_ && (followLatest || playing); }
    // "跟随播放 ↓" while something plays, else "回到最新 ↓".
    static QString resumeTitle(bool playing);

    // The user started to scroll by hand.
    void userScrollStarted() { paused_ = true; }
    // The scroll geometry changed; only a change to at-bottom counts, and only while following the
    // newest sentence with nothing playing.
    void geometryChanged(const ScrollGeometry& g, bool followLatest, bool playing);
    // The active sentence changed (also on first appearance); `visible` whether it is listed.
    Effects activeChanged(const std::optional<QUuid>& id, bool visible) const;
    // A reveal request changed (also on first appearance); `forOpenLesson` whether its folder is the
    // open lesson's, `listed` whether the search shows its sentence: only a hidden one clears the search.
    Effects revealChanged(const std::optional<QUuid>& chunkID, bool forOpenLesson, bool listed);
    // The search text changed.
    Effects queryChanged(const QString& query, const std::optional<QUuid>& revealChunkID,
                         const std::optional<QUuid>& firstVisible) const;
    // The last sentence changed as a whole (also on first appearance), or the partial text changed.
    Effects newestChanged(bool followLatest, bool playing) const;
    Effects resume(const std::optional<QUuid>& playingChunkID);

private:
    bool paused_ = false;
    bool atBottom_ = false;
};

} // namespace pelmor
