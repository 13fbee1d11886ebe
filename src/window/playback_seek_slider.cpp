/*
 * Keeps the playback value as a double between two bounds and shows it as a knob on an integer
 * QSlider. Mouse events go through track(), which sets the value and previews it, and the release
 * then seeks; keyboard and accessibility steps reach the seek through actionTriggered instead.
 * setBounds() and setValue() only move the knob and call neither callback.
 */
#include "window/playback_seek_slider.h"

#include <QMouseEvent>
#include <algorithm>
#include <cmath>

namespace pelmor {

namespace {
// Painting and keyboard steps run on an integer scale over the slider's length.
constexpr int kSteps = 10000;
} // namespace

PlaybackSeekSlider::PlaybackSeekSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    QSlider::setRange(0, kSteps);
    // A single step is 1% of the length and a page step 5%: 6 s and 30 s in a lesson of 600 s.
    setSingleStep(kSteps / 100);
    setPageStep(kSteps / 20);
    connect(this, &QAbstractSlider::actionTriggered, this, [this](int) {
        // The position already holds the action's result; the value is not yet propagated.
        const double f = double(sliderPosition()) / kSteps;
        value_ = minimum_ + f * (maximum_ - minimum_);
        changed();
    });
}

// With a width of 216, x = 58 gives 50 ÷ 200 = 0.25; positions beyond either end come out as 0 or
// 1.
double PlaybackSeekSlider::fraction(double x, double width) {
    double f = x - 8;
    if (!(width - 16 < 1)) f /= width - 16;
    if (!(f >= 0)) return 0;
    return std::min(f, 1.0);
}

void PlaybackSeekSlider::setBounds(double minimum, double maximum) {
    minimum_ = minimum;
    maximum_ = maximum;
    showValue();
}

void PlaybackSeekSlider::setValue(double value) {
    value_ = value;
    showValue();
}

void PlaybackSeekSlider::showValue() {
    const double span = maximum_ - minimum_;
    double f = span > 0 ? (value_ - minimum_) / span : 0.0;
    f = f >= 0 ? std::min(f, 1.0) : 0.0; // also for a value that is not a number
    // Moving the position triggers a slider action, so with signals on, a refresh from the player
    // would run the constructor's handler and seek.
    const QSignalBlocker block(this);
    setSliderPosition(int(std::lround(f * kSteps)));
}

void PlaybackSeekSlider::mousePressEvent(QMouseEvent* event) {
    tracking_ = true;
    track(event);
    event->accept();
}

void PlaybackSeekSlider::mouseMoveEvent(QMouseEvent* event) {
    if (tracking_) track(event);
    event->accept();
}

void PlaybackSeekSlider::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (!tracking_) return;
    // tracking_ is still true here, so a PlaybackProgressSlider::update() made from the preview
    // cannot replace the value about to be sought.
    track(event);
    tracking_ = false;
    const auto seek = onSeek; // the call may replace the callbacks
    seek(value_);
}

void PlaybackSeekSlider::track(QMouseEvent* event) {
    const double f = fraction(event->position().x(), width());
    value_ = minimum_ + f * (maximum_ - minimum_);
    showValue();
    const auto preview = onPreview;
    preview(value_);
    update();
}

void PlaybackSeekSlider::changed() {
    const auto seek = onSeek;
    seek(value_);
}

namespace PlaybackProgressSlider {

PlaybackSeekSlider* make(QWidget* parent) {
    auto* slider = new PlaybackSeekSlider(parent);
    slider->setObjectName(QStringLiteral("player-progress"));
    slider->setAccessibleName(QStringLiteral("课程播放进度"));
    slider->setAttribute(Qt::WA_MacSmallSize);
    return slider;
}

void update(PlaybackSeekSlider& slider, double value, double duration, std::function<void(double)> onPreview,
            std::function<void(double)> onSeek) {
    slider.setBounds(0, duration > 0.001 ? duration : 0.001);
    if (!slider.tracking()) slider.setValue(value);
    slider.onPreview = std::move(onPreview);
    slider.onSeek = std::move(onSeek);
}

} // namespace PlaybackProgressSlider

} // namespace pelmor
