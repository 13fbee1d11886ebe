/*
 * Connects a Qt scroll area to the probe: scroll bar signals and filtered events become probe
 * calls, and apply() turns the answers into signals or a pass on a later turn of the event loop.
 * runPass() then moves the bar, which comes back through valueChanged as one more movement. The
 * filter sees wheel and key events before the area handles them, so the wheel window is already
 * open when the resulting movement arrives.
 */
#include "transcript/scroll_follow_adapter.h"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

namespace pelmor {

namespace {

double monotonicSeconds() {
    // Started on first use and shared by the adapters without a clock of their own.
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return double(timer.nsecsElapsed()) / 1e9;
}

// Scroll keys count like a wheel; the upward ones like a wheel towards earlier lines.
std::optional<double> keyDelta(const QKeyEvent* key) {
    switch (key->key()) {
    case Qt::Key_Up:
    case Qt::Key_PageUp:
    case Qt::Key_Home: return 1.0;
    case Qt::Key_Down:
    case Qt::Key_PageDown:
    case Qt::Key_End:
    case Qt::Key_Space: return 0.0;
    default: return std::nullopt;
    }
}

} // namespace

ScrollFollowAdapter::ScrollFollowAdapter(QAbstractScrollArea* area, Clock clock)
    : QObject(area), area_(area), clock_(std::move(clock)) {
    QScrollBar* bar = area->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this] {
        apply(probe_.boundsChanged(now(), geometry()));
        Q_EMIT geometryChanged();
    });
    connect(bar, &QScrollBar::rangeChanged, this, [this] {
        apply(probe_.contentResized());
        Q_EMIT geometryChanged();
    });
    connect(bar, &QScrollBar::sliderPressed, this, [this] {
        probe_.liveScrollStarted();
        Q_EMIT userScrollStarted();
    });
    connect(bar, &QScrollBar::sliderMoved, this, [this] { apply(probe_.liveScrolled(geometry())); });
    connect(bar, &QScrollBar::sliderReleased, this, [this] { apply(probe_.liveScrollEnded(geometry())); });
    area->viewport()->installEventFilter(this);
    area->installEventFilter(this);
    // The bar is watched too, so a wheel turned over it counts as the user's scrolling.
    bar->installEventFilter(this);
}

ScrollFollowAdapter::~ScrollFollowAdapter() { probe_.detach(); }

double ScrollFollowAdapter::now() const { return clock_ ? clock_() : monotonicSeconds(); }

ScrollGeometry ScrollFollowAdapter::geometry() const {
    if (!area_) return {};
    const QScrollBar* bar = area_->verticalScrollBar();
    const double visible = area_->viewport()->height();
    // A bar maximum of 600 with a viewport of 400 gives content of 1000, whose bottom position is
    // again 600, the bar's maximum.
    return {double(bar->maximum()) + visible, double(bar->value()), visible};
}

void ScrollFollowAdapter::setFollowing(bool on) { apply(probe_.setFollowing(on)); }

void ScrollFollowAdapter::apply(const ScrollProbe::Effects& effects) {
    // The adapter is the timer's context, so a pass still waiting when it is destroyed is dropped.
    if (effects.queuePass) QTimer::singleShot(0, this, &ScrollFollowAdapter::runPass);
    if (effects.report) Q_EMIT userScrolled(*effects.report);
}

void ScrollFollowAdapter::runPass() {
    // The probe is called even when the area is gone, because that call also clears its queued
    // mark.
    const std::optional<double> target = probe_.runPass(area_ ? std::optional(geometry()) : std::nullopt);
    if (target && area_) area_->verticalScrollBar()->setValue(int(*target));
}

bool ScrollFollowAdapter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Wheel) {
        const auto* wheel = static_cast<QWheelEvent*>(event);
        // Only the sign matters to the probe, so adding the two deltas is enough: 120 stops
        // following, while -120 just opens the window.
        apply(probe_.wheel(now(), wheel->angleDelta().y() + wheel->pixelDelta().y(), true));
        Q_EMIT userScrollStarted();
    } else if (event->type() == QEvent::KeyPress && watched == area_) {
        if (const std::optional<double> delta = keyDelta(static_cast<QKeyEvent*>(event))) {
            // A downward key passes 0.0, which opens the window without stopping following; the
            // movement it causes then reports whether the bottom was reached.
            apply(probe_.wheel(now(), *delta, true));
            Q_EMIT userScrollStarted();
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace pelmor
