#pragma once
// The compact player bar of a main window, present only while a playback is active: play/pause,
// 5 s back and forward, rate, position / length, the seek slider and stop.
#include "audio/playback_entries.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QToolButton;

namespace pelmor {

class PlaybackSeekSlider;

class LessonMiniPlayer : public QWidget {
    Q_OBJECT
public:
    LessonMiniPlayer(PlaybackEntries& model, Playback& playback, QWidget* parent = nullptr);

    // Seconds as "%02d:%02d", whole minutes not limited to 59; a value that is not finite counts as
    // 0, and the value is clamped to 0 … 2^62 and truncated (the transcript views' timestamp).
    static QString timestamp(double seconds);
    // "a / b": the dragged second while scrubbing, else the position (0 without one), over the length.
    static QString timeText(bool scrubbing, double scrubSec, std::optional<double> positionSec, double duration);
    // "%g×" of a rate.
    static QString rateText(float rate);

    // The bar; none while nothing plays.
    QWidget* bar() const { return bar_; }
    bool scrubbing() const { return scrubbing_; }
    double scrubSec() const { return scrubSec_; }

private:
    void sync();
    void build();
    void refresh();
    void skip(double by);
    void seek(double to, bool resume);

    PlaybackEntries& model_;
    Playback& playback_;
    bool scrubbing_ = false;
    double scrubSec_ = 0;
    bool syncQueued_ = false;

    QWidget* bar_ = nullptr;
    QToolButton* toggle_ = nullptr;
    QComboBox* rate_ = nullptr;
    QLabel* time_ = nullptr;
    PlaybackSeekSlider* slider_ = nullptr;
};

} // namespace pelmor
