#pragma once
// The mini player's seek slider: it tracks the mouse itself, so that a drag previews the second
// under the knob on every movement and seeks exactly once, on release.
#include <QSlider>
#include <functional>

namespace pelmor {

class PlaybackSeekSlider : public QSlider {
    Q_OBJECT
public:
    explicit PlaybackSeekSlider(QWidget* parent = nullptr);

    // Where along the slider an x position lies, 0…1: (x − 8) ÷ (width − 16), the division left
    // out when width − 16 is below 1.
    static double fraction(double x, double width);

    bool tracking() const { return tracking_; }
    double minimumValue() const { return minimum_; }
    double maximumValue() const { return maximum_; }
    double value() const { return value_; }
    void setBounds(double minimum, double maximum);
    void setValue(double value);

    std::function<void(double)> onPreview = [](double) {};
    std::function<void(double)> onSeek = [](double) {};

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // The value under the event's x position becomes the slider's value and is previewed.
    void track(QMouseEvent* event);
    // The value changed by other means (keyboard, accessibility): seek to it.
    void changed();
    void showValue();

    bool tracking_ = false;
    double minimum_ = 0;
    double maximum_ = 0.001;
    double value_ = 0;
};

// Brings the seek slider up to date with the player: bounds 0 … max(duration, 0.001), the value only
// while no drag runs, and the current callbacks.
namespace PlaybackProgressSlider {
PlaybackSeekSlider* make(QWidget* parent);
void update(PlaybackSeekSlider& slider, double value, double duration, std::function<void(double)> onPreview,
            std::function<void(double)> onSeek);
} // namespace PlaybackProgressSlider

} // namespace pelmor
