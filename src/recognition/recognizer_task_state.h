#pragma once
// The recogniser's record of one speech-service task; shared by its rules and its sentence cutting.
#include "recognition/recognizer.h"

namespace pelmor {

// One recognition task of the speech service and what the recogniser knows of its transcription.
struct Recognizer::TaskState {
    int id = 0;
    std::shared_ptr<SpeechAudioBufferRequest> request;
    std::shared_ptr<SpeechRecognitionTask> task;
    QString text;
    std::vector<SpeechSegment> segments;
    int committedWords = 0;
    QString lastCommitted;
    bool sinceReset = false; // no sentence committed since the transcription started over
    double startClock = 0;
    double startWall = 0;
    double lastChangeWall = 0;
    double lastCommitClock = 0;
    bool finished = false;
    std::optional<double> stopClock;
    std::vector<std::function<void()>> stopWaiters;

    // The task's audio, as the recogniser handed it on: startClock moves to the start of its first buffer.
    bool anchored = false;
    double audioEndClock = 0; // lesson time at the end of its last buffer
    double receivedSec = 0;   // seconds of audio handed to the service
    double heardAtChange = 0; // the service's heard seconds at the last change of `text`
    double heardAtFinish = 0;
    // Rotated out: its audio ended and its final result awaited, its sentences still cut as they come.
    bool retired = false;
    // Sentences decided while an older task was still finishing, sent once it is done.
    std::vector<Chunk> held;
};

} // namespace pelmor
