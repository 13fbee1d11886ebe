#pragma once
// Scroll following over a Qt scroll area: feeds the probe's state machine from the vertical scroll
// bar (moves, range changes, a grabbed scroller) and from wheel and scroll-key events over the area,
// runs its pin-to-bottom passes on the event loop, and reports the user's scrolling.
#include "transcript/scroll_follow.h"

#include <QObject>
#include <QPointer>

#include <functional>

class QAbstractScrollArea;

namespace pelmor {

class ScrollFollowAdapter : public QObject {
    Q_OBJECT
public:
    // Seconds of a monotonic clock; tests pass their own.
    using Clock = std::function<double()>;

    explicit ScrollFollowAdapter(QAbstractScrollArea* area, Clock clock = {});
    ~ScrollFollowAdapter() override;

    // The list's wish to keep the newest line in view, written on every update.
    void setFollowing(bool on);
    const ScrollProbe& probe() const { return probe_; }
    ScrollGeometry geometry() const;

Q_SIGNALS:
    // The user began to scroll: a wheel or scroll key over the area, or a grabbed scroller.
    void userScrollStarted();
    // After a user scroll: whether the visible area is at the bottom of the content.
    void userScrolled(bool atBottom);
    // The visible area moved or the content changed size.
    void geometryChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void apply(const ScrollProbe::Effects& effects);
    void runPass();
    double now() const;

    QPointer<QAbstractScrollArea> area_;
    ScrollProbe probe_;
    Clock clock_;
};

} // namespace pelmor
