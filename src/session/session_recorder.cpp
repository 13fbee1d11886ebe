#include "session/session_recorder.h"

#include "audio/recorder.h"
#include "records/diag.h"
#include "session/error_text.h"
#include "session/lesson_clock.h"
#include "session/published.h"

#include <QFileInfo>

#include <cmath>

namespace pelmor {

namespace {
// A live capture delivers its first audio a second or two after it was started, and drops what it heard
// meanwhile. The recording runs on the lesson clock from its anchor, so that start is filled with silence:
// the first sound lands in the file at its lesson time, on the same time base as the recogniser's words.
// Later buffers are written as they come: a late one may be a burst of audio held back, not a hole.
struct LeadingSilence {
    explicit LeadingSilence(double anchor) : anchor(anchor) {}

    // Silence to write before `buffer`, whose first frame lies at lesson time `start`; from the capture thread.
    std::vector<PcmBufferPtr> before(const PcmBuffer& buffer, double start) {
        if (done) return {};
        done = true;
        const double rate = buffer.format().sampleRate;
        if (!(rate > 0) || !std::isfinite(rate) || !std::isfinite(start)) return {};
        double left = start - anchor;
        std::vector<PcmBufferPtr> out;
        while (left > 0.5 / rate) {
            const auto frames = std::int64_t(std::llround(std::min(left, 1.0) * rate));
            auto silence = PcmBuffer::zeroed(buffer.format(), frames);
            if (!silence) break;
            out.push_back(std::move(silence));
            left -= double(frames) / rate;
        }
        return out;
    }

    const double anchor;
    bool done = false;
};
} // namespace

SessionRecorder::SessionRecorder(Session& session, QObject* parent) : QObject(parent), session_(session) {}

SessionRecorder::~SessionRecorder() = default;

PlacedBufferCallback SessionRecorder::start(const QString& folder) {
    const double segmentSec = Recorder::segmentLength(session_.segmentSetting());
    const double anchorSec = session_.clock().seconds();
    const Session::Poster post = session_.poster();
    auto recorder = std::make_shared<Recorder>(
        folder, anchorSec, segmentSec,
        [post, this](const RecordingSegment& segment) { post([this, segment] { session_.recordSegmentReporting(segment); }); },
        [post, this](const Error& error) { post([this, error] { failed(error); }); });

    try {
        const RecordingSegment first = recorder->start();
        try {
            session_.recordSegment(first);
        } catch (...) {
            // Not dropped with its first file open: closed, so the file is whole and nothing holds it.
            recorder->stop();
            throw;
        }
    } catch (const std::exception& e) {
        const QString d = errorText(e);
        session_.showStatus(StatusMessage(QStringLiteral("录音未启动")).reason(d, QStringLiteral("：")));
        diag("recorder", QStringLiteral("未启动：") + d);
        session_.reportUnsaved(QStringLiteral("录音没能启动（") + d + QStringLiteral("），这段课没有保存原声"));
        return {};
    }

    recorder_ = recorder;
    setRecording(true);
    diag("recorder", QStringLiteral("开始 ") + QFileInfo(folder).fileName() +
                         QString::asprintf(" 0 点 %.3fs 每段 %.0fs", anchorSec, recorder->segmentSec()));
    auto lead = std::make_shared<LeadingSilence>(anchorSec);
    return [recorder, lead](const PcmBufferPtr& buffer, double startSec) {
        if (!buffer || buffer->frameLength() == 0) return;
        for (const PcmBufferPtr& silence : lead->before(*buffer, startSec)) recorder->ingest(silence);
        recorder->ingest(buffer);
    };
}

void SessionRecorder::stop() {
    if (!recorder_) return;
    const std::shared_ptr<Recorder> recorder = std::move(recorder_);
    recorder_.reset();
    setRecording(false);
    const std::optional<RecordingSegment> last = recorder->stop();
    if (!last) return;
    session_.recordSegmentReporting(*last);
    diag("recorder", QStringLiteral("结束 ") + last->fileName +
                         QString::asprintf(" %.1fs，共写入 %.1fs", last->durationSec, recorder->writtenSec()));
}

void SessionRecorder::failed(const Error& error) {
    const QString d = error.description();
    setRecording(false);
    session_.showStatus(StatusMessage(QStringLiteral("录音已停止")).reason(d, QStringLiteral("：")));
    session_.reportUnsaved(QStringLiteral("录音写不进去（") + d + QStringLiteral("），之后的原声没保存"));
}

void SessionRecorder::setRecording(bool on) { publish(*this, recording_, on, &SessionRecorder::recordingChanged); }

} // namespace pelmor
