// LessonModel: the no-sound watchdog and the input rebuild. Sound can stop reaching the recogniser
// without any error (a muted or unplugged microphone, a missing permission, a changed device, a
// computer that slept): every second the lesson time is compared with the relay's stamps, and an
// input that stopped or changed under a running capture is rebuilt inside the running session.
#include "session/lesson_model.h"

#include "records/diag.h"
#include "records/numbers.h"
#include "session/failure_text.h"

#include <QTimer>

#include <cmath>
#include <limits>

namespace pelmor {

namespace {
constexpr double kNoSoundSec = 15;     // silence that raises the no-sound banner
constexpr double kSignalClearsSec = 1.5; // a buffer with signal this recent clears any banner
constexpr double kFlowingSec = 2;      // a buffer this recent resets the rebuild counter
constexpr double kDeadMicSec = 6;      // microphone: no buffer this long starts a rebuild
constexpr double kRebuildSpacingSec = 15;
constexpr int kMaxCounterForRebuild = 2; // at most three watchdog rebuilds in a row
constexpr int kInterruptionQuietMs = 800;

const QString kNoSound = QStringLiteral("没收到声音：检查声音来源/耳机，或到 声音设置 查看输入/输出设备");
} // namespace

void LessonModel::checkSignal() {
    if (!running_ || sessionState_ != SessionState::listening || operations_.busy()) return;
    const double now = clock_->seconds(); // read before the relay's lock is taken
    const AudioRelay::Stamps stamps = audioRelay().stamps();

    if (now - stamps.lastSignal >= kNoSoundSec) {
        // A startup or reconnect banner says more than this one and stays.
        if (!audioWarningKind_ || *audioWarningKind_ == AudioWarningKind::noSound) {
            OptionalUrl link;
            if (input_ && input_->kind == AudioInput::Kind::microphone) link = microphoneSettingsURL();
            if (input_ && input_->kind == AudioInput::Kind::systemAudio) link = systemAudioSettingsURL();
            setAudioWarning(kNoSound, AudioWarningKind::noSound, link);
        }
    } else if (audioWarning_ && now - stamps.lastSignal < kSignalClearsSec) {
        setAudioWarning(std::nullopt, std::nullopt, std::nullopt);
        diag("audio", QString::asprintf("%.1fs 收到声音，提示已清", now));
    }

    // Only the microphone is rebuilt for missing buffers: system audio fills silence by itself and a
    // file stands still only when its reader does.
    if (!input_ || input_->kind != AudioInput::Kind::microphone) return;
    const double gap = now - stamps.lastBuffer;
    if (gap < kFlowingSec) {
        watchdogRebuilds_ = 0;
    } else if (gap >= kDeadMicSec && now - lastRebuildSec_ >= kRebuildSpacingSec &&
               watchdogRebuilds_ <= kMaxCounterForRebuild) {
        ++watchdogRebuilds_;
        const auto whole = clampToInt64(std::trunc(gap), 0, std::numeric_limits<std::int64_t>::max(), 0);
        audioInterrupted(QStringLiteral("麦克风 ") + QString::number(whole) + QStringLiteral(" 秒没有数据"));
    }
}

void LessonModel::audioInterrupted(const QString& reason) {
    const bool listening = running_ && sessionState_ == SessionState::listening;
    diag("audio", QStringLiteral("中断：") + reason + (listening ? QString() : QStringLiteral("（没在听课，忽略）")));
    if (!listening) return;
    // A burst of notices (one device change fires several) makes one rebuild after the last.
    cancelRebuild();
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(kInterruptionQuietMs);
    connect(timer.get(), &QTimer::timeout, this, [this, reason] {
        // Fired: the rebuild is under way and no longer pending (the timer goes once it returned).
        if (rebuildTimer_) rebuildTimer_.release()->deleteLater();
        rebuildInput(reason);
    });
    timer->start();
    rebuildTimer_ = std::move(timer);
}

void LessonModel::rebuildInput(const QString& reason, Done done) {
    if (!running_ || sessionState_ != SessionState::listening || operations_.busy() || !input_ || !store_) {
        if (done) done();
        return;
    }
    done = SessionOperations::endingWith(operations_.tryBegin(), std::move(done));
    lastRebuildSec_ = clock_->seconds();
    audio_->suspend(); // a file input resumes where it stood
    whenEngineSwitchDone([this, reason, done] {
        drainRecognizer([this, reason, done] {
            stopRecorder();
            // The lesson clock runs on throughout; no session event is written.
            const double t = clock_->seconds();
            const AudioInput input = *input_;
            beginRecognizer(input.kind == AudioInput::Kind::file ? input.speed : 1.0);
            startRecorder(store_->folder());
            audioRelay().resetStamps(t);
            startAudio(input, [this, reason, t, input, done](Failure failure) {
                if (!failure) {
                    if (audioWarningKind_ == AudioWarningKind::reconnect)
                        setAudioWarning(std::nullopt, std::nullopt, std::nullopt);
                    setStatus(QStringLiteral("声音来源有变化（") + reason + QStringLiteral("），已自动重新连接"));
                    diag("audio", QStringLiteral("重建采集完成（") + reason + QString::asprintf("），续接于 %.2fs", t));
                } else {
                    const QString d = failureText(failure);
                    setAudioWarning(QStringLiteral("声音来源断开后没能重新连接（") + d +
                                        QStringLiteral("）：检查耳机 / 声音来源，然后点「暂停」再「恢复」"),
                                    AudioWarningKind::reconnect,
                                    input.kind == AudioInput::Kind::systemAudio ? systemAudioSettingsURL()
                                                                                : microphoneSettingsURL());
                    diag("audio", QStringLiteral("重建采集失败（") + reason + QStringLiteral("）：") + d);
                }
                if (done) done();
            });
        });
    });
}

} // namespace pelmor
