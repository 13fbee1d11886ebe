#pragma once
// The speech recognition service the platform recogniser engine is built on: recognisers per locale,
// buffer-fed requests with partial results, tasks that can be cancelled, and results carrying a formatted
// transcription with timed segments. The PocketSphinx implementation is in pocketsphinx_service.h; tests
// script their own.
#include "audio/pcm_buffer.h"
#include "records/error.h"

#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pelmor {

enum class SpeechTaskHint { unspecified, dictation, search, confirmation };

// One segment of a transcription: seconds from the start of the task's audio.
struct SpeechSegment {
    QString substring;
    double timestamp = 0;
    double duration = 0;

    bool operator==(const SpeechSegment&) const = default;
};

struct SpeechTranscription {
    QString formattedString;
    std::vector<SpeechSegment> segments;

    bool operator==(const SpeechTranscription&) const = default;
};

struct SpeechResult {
    SpeechTranscription bestTranscription;
    bool isFinal = false;
};

// Where a request's audio goes once a task runs it.
class SpeechAudioSink {
public:
    virtual ~SpeechAudioSink() = default;
    virtual void append(const PcmBufferPtr& buffer) = 0;
    virtual void endAudio() = 0;
};

// A buffer-fed recognition request. Set the options before handing it to a recogniser; append() and
// endAudio() may come before the task is attached (the audio is then held until it is).
class SpeechAudioBufferRequest {
public:
    bool shouldReportPartialResults = true;
    bool requiresOnDeviceRecognition = false;
    SpeechTaskHint taskHint = SpeechTaskHint::unspecified;
    bool addsPunctuation = false;

    void append(const PcmBufferPtr& buffer);
    void endAudio();
    bool audioEnded() const;
    // Called by the service when a task takes the request.
    void attach(std::shared_ptr<SpeechAudioSink> sink);

    SpeechAudioBufferRequest();
    ~SpeechAudioBufferRequest();

private:
    mutable std::mutex mutex_;
    std::shared_ptr<SpeechAudioSink> sink_;
    std::vector<PcmBufferPtr> held_;
    bool ended_ = false;
};

class SpeechRecognitionTask {
public:
    virtual ~SpeechRecognitionTask() = default;
    // No result or error is delivered after this returns.
    virtual void cancel() = 0;
    // Seconds of the request's audio the service has recognised so far, when it can tell: a service that
    // runs behind its audio says so here, and the recogniser then measures pauses in audio it has heard.
    virtual std::optional<double> heardSec() const { return std::nullopt; }
};

// Either a result (possibly final) or an error; called on a thread of the service.
using SpeechResultHandler = std::function<void(std::optional<SpeechResult>, std::optional<Error>)>;

class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    virtual QString localeIdentifier() const = 0;
    virtual bool supportsOnDeviceRecognition() const = 0;
    virtual void setDefaultTaskHint(SpeechTaskHint hint) = 0;
    virtual std::shared_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechAudioBufferRequest> request,
                                                                   SpeechResultHandler handler) = 0;
};

class SpeechService {
public:
    virtual ~SpeechService() = default;
    // A recogniser for the BCP 47 locale ("en-GB"), or null with the reason in `why`.
    virtual std::shared_ptr<SpeechRecognizer> recognizer(const QString& locale, std::optional<Error>* why) = 0;
    // The system language as a BCP 47 identifier.
    virtual QString systemLocale() const = 0;
    // Permission to recognise speech; `done` may run on any thread.
    virtual void requestAuthorization(std::function<void(bool authorized)> done) = 0;
};

} // namespace pelmor
