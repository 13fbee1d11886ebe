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
    double startClock = 0;
    double startWall = 0;
    double lastChangeWall = 0;
    double lastCommitClock = 0;
    bool finished = false;
    std::optional<double> stopClock;
    std::vector<std::function<void()>> stopWaiters;
};

} // namespace pelmor
