/*
 * Decides when a transcript view scrolls by itself without touching a widget: callers pass in
 * events, times and geometry, and get back what to report or where to scroll. In the probe, the
 * user's movements go to report() and automatic ones to scheduleBottom(). A pass it asks for must
 * be answered by runPass(), because no other is queued until then. The list and the panel each
 * keep a pause that holds back automatic following until an event such as resume() lifts it.
 */
#include "transcript/scroll_follow.h"

#include <algorithm>
#include <cmath>

namespace pelmor {

// With 400 visible, content of 1000 gives 600, and content of 300 gives 0 rather than a negative
// top.
double ScrollGeometry::bottomPosition() const { return std::max(contentHeight - visibleHeight, 0.0); }

// ---- ScrollProbe

bool ScrollProbe::atBottom(const ScrollGeometry& g) { return g.contentHeight - g.visibleBottom() <= atBottomTolerance; }

ScrollProbe::Effects ScrollProbe::report(const ScrollGeometry& g) {
    following_ = atBottom(g);
    return {following_, false};
}

ScrollProbe::Effects ScrollProbe::setFollowing(bool on) {
    following_ = on;
    return scheduleBottom();
}

ScrollProbe::Effects ScrollProbe::boundsChanged(double now, const ScrollGeometry& g) {
    // After a wheel event at 10.0 s, movements before 10.25 s are the user's. Treated as
    // automatic, they would pin a following view back to the bottom against the user.
    if (liveScroll_ || now < wheelUntil_) return report(g);
    return scheduleBottom();
}

ScrollProbe::Effects ScrollProbe::contentResized() { return scheduleBottom(); }

void ScrollProbe::liveScrollStarted() { liveScroll_ = true; }

ScrollProbe::Effects ScrollProbe::liveScrolled(const ScrollGeometry& g) { return report(g); }

ScrollProbe::Effects ScrollProbe::liveScrollEnded(const ScrollGeometry& g) {
    Effects e = report(g);
    liveScroll_ = false;
    return e;
}

ScrollProbe::Effects ScrollProbe::wheel(double now, double deltaY, bool overArea) {
    if (!overArea) return {};
    wheelUntil_ = now + wheelWindow;
    // Reported as away from the bottom before the view has moved, so a pass already queued finds
    // following off and does nothing.
    if (deltaY > 0) {
        following_ = false;
        return {false, false};
    }
    return {};
}

ScrollProbe::Effects ScrollProbe::scheduleBottom() {
    // Several growths before the pass runs share it, since runPass() takes the geometry of its own
    // moment.
    if (!following_ || liveScroll_ || bottomScheduled_) return {};
    bottomScheduled_ = true;
    return {std::nullopt, true};
}

std::optional<double> ScrollProbe::runPass(const std::optional<ScrollGeometry>& g) {
    // Cleared ahead of the early returns, or a pass with nothing to do would block every later
    // one.
    bottomScheduled_ = false;
    if (!following_ || liveScroll_ || !g) return std::nullopt;
    const double target = g->bottomPosition();
    // The scroll made by a pass can come back through boundsChanged() and queue another; this
    // tolerance ends that round.
    if (!(std::abs(g->visibleTop - target) > pinTolerance)) return std::nullopt;
    return target;
}

void ScrollProbe::detach() {
    liveScroll_ = false;
    wheelUntil_ = 0;
}

// ---- ListFollow

std::optional<ScrollRequest> ListFollow::lastChanged(bool followLatest) const {
    if (!following(followLatest)) return std::nullopt;
    return ScrollRequest{ScrollRequest::bottomItem(), ScrollRequest::Anchor::bottom};
}

std::optional<ScrollRequest> ListFollow::firstChanged(bool followLatest) {
    // Lifted even with following off, so an old pause does not hold once following is turned on.
    paused_ = false;
    if (!followLatest) return std::nullopt;
    return ScrollRequest{ScrollRequest::bottomItem(), ScrollRequest::Anchor::bottom};
}

std::optional<ScrollRequest> ListFollow::filterChanged(bool followLatest, const std::optional<QUuid>& firstVisible) const {
    if (followLatest || !firstVisible) return std::nullopt;
    return ScrollRequest{*firstVisible, ScrollRequest::Anchor::top};
}

std::optional<ScrollRequest> ListFollow::resume() {
    paused_ = false;
    return ScrollRequest{ScrollRequest::bottomItem(), ScrollRequest::Anchor::bottom};
}

// ---- PanelFollow

bool PanelFollow::atBottom(const ScrollGeometry& g) { return g.visibleBottom() >= g.contentHeight - atBottomTolerance; }

QString PanelFollow::resumeTitle(bool playing) {
    return playing ? QStringLiteral("跟随播放 ↓") : QStringLiteral("回到最新 ↓");
}

void PanelFollow::geometryChanged(const ScrollGeometry& g, bool followLatest, bool playing) {
    const bool now = atBottom(g);
    const bool becameTrue = now && !atBottom_;
    atBottom_ = now;
    // Only arriving at the bottom counts: with content of 1000, a visible bottom going from 990 to
    // 994 lifts the pause, while one begun at the bottom lasts until the view leaves and returns.
    if (becameTrue && followLatest && !playing) paused_ = false;
}

PanelFollow::Effects PanelFollow::activeChanged(const std::optional<QUuid>& id, bool visible) const {
    if (paused_ || !id || !visible) return {};
    return {false, ScrollRequest{*id, ScrollRequest::Anchor::center}};
}

PanelFollow::Effects PanelFollow::revealChanged(const std::optional<QUuid>& chunkID, bool forOpenLesson, bool listed) {
    if (!chunkID || !forOpenLesson) return {};
    paused_ = false;
    // A sentence hidden by the search needs both effects, as it has no row to scroll to until the
    // query is cleared.
    return {!listed, ScrollRequest{*chunkID, ScrollRequest::Anchor::center}};
}

PanelFollow::Effects PanelFollow::queryChanged(const QString& query, const std::optional<QUuid>& revealChunkID,
                                               const std::optional<QUuid>& firstVisible) const {
    // Emptying the search goes back to the revealed sentence ahead of the first visible one,
    // whether paused or not.
    if (query.isEmpty() && revealChunkID) return {false, ScrollRequest{*revealChunkID, ScrollRequest::Anchor::center}};
    if (!firstVisible) return {};
    return {false, ScrollRequest{*firstVisible, ScrollRequest::Anchor::top}};
}

PanelFollow::Effects PanelFollow::newestChanged(bool followLatest, bool playing) const {
    if (!followLatest || paused_ || playing) return {};
    return {false, ScrollRequest{ScrollRequest::bottomItem(), ScrollRequest::Anchor::bottom}};
}

PanelFollow::Effects PanelFollow::resume(const std::optional<QUuid>& playingChunkID) {
    paused_ = false;
    if (playingChunkID) return {false, ScrollRequest{*playingChunkID, ScrollRequest::Anchor::center}};
    return {false, ScrollRequest{ScrollRequest::bottomItem(), ScrollRequest::Anchor::bottom}};
}

} // namespace pelmor
