#pragma once
// The player's real output: a QAudioSink on the default output device in pull mode, fed by the
// player core on a thread of its own so that a busy main thread does not starve the sound.
#include "audio/player_output.h"

#include <QThread>

namespace pelmor {

class SinkWorker;

class SinkPlayerOutput : public PlayerOutput {
    Q_OBJECT
public:
    explicit SinkPlayerOutput(QObject* parent = nullptr);
    ~SinkPlayerOutput() override;

    // Opens the sink paused. Throws Error (domain "QAudioSink") when there is no output device or
    // the sink does not start.
    void start(const PlayerFormat& format) override;
    void play() override;
    void pause() override;
    void stop() override;
    void setVolume(float volume) override;
    float volume() const override { return volume_; }
    bool isPlaying() const override { return playing_; }

private:
    QThread thread_;
    SinkWorker* worker_ = nullptr;
    float volume_ = 1;
    bool playing_ = false;
};

} // namespace pelmor
