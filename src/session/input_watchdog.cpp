#include "session/input_watchdog.h"

#include "records/diag.h"
#include "records/numbers.h"

#include <cmath>

namespace pelmor {

namespace {
constexpr double kNoSoundSec = 15;       // silence that raises the no-sound banner
constexpr double kSignalClearsSec = 1.5; // a buffer with signal this recent clears any banner
constexpr double kFlowingSec = 2;        // a buffer this recent resets the rebuild counter
constexpr double kDeadMicSec = 6;        // microphone: no buffer this long starts a rebuild
constexpr double kRebuildSpacingSec = 15;
constexpr int kMaxCounterForRebuild = 2; // at most three watchdog rebuilds in a row
constexpr int kInterruptionQuietMs = 800;

const QString kNoSound = QStringLiteral("没收到声音：检查声音来源/耳机，或到 声音设置 查看输入/输出设备");
} // namespace

InputWatchdog::InputWatchdog(Session& session, QObject* parent) : QObject(parent), session_(session) {}

void InputWatchdog::check() {
    if (!session_.listening() || session_.operationRunning()) return;
    const double now = session_.clockSeconds(); // read before the relay's lock is taken
    const AudioRelay::Stamps stamps = session_.stamps();

    if (now - stamps.lastSignal >= kNoSoundSec) {
        if (!session_.strongerAudioWarningShown()) session_.showNoSoundWarning(kNoSound);
    } else if (session_.audioWarningShown() && now - stamps.lastSignal < kSignalClearsSec) {
        session_.clearAudioWarning();
        diag("audio", QString::asprintf("%.1fs 收到声音，提示已清", now));
    }

    if (!session_.microphoneInput()) return;
    const double gap = now - stamps.lastBuffer;
    if (gap < kFlowingSec) {
        rebuilds_ = 0;
    } else if (gap >= kDeadMicSec && now - lastRebuildSec_ >= kRebuildSpacingSec && rebuilds_ <= kMaxCounterForRebuild) {
        ++rebuilds_;
        const auto whole = clampToInt64(std::trunc(gap), 0, std::numeric_limits<std::int64_t>::max(), 0);
        interrupted(QStringLiteral("麦克风 ") + QString::number(whole) + QStringLiteral(" 秒没有数据"));
    }
}

void InputWatchdog::interrupted(const QString& reason) {
    const bool listening = session_.listening();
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
        rebuild(reason);
    });
    timer->start();
    rebuildTimer_ = std::move(timer);
}

void InputWatchdog::rebuild(const QString& reason) {
    const double now = session_.clockSeconds();
    if (session_.rebuildInput(reason)) lastRebuildSec_ = now;
}

void InputWatchdog::cancelRebuild() { rebuildTimer_.reset(); }

void InputWatchdog::forgetRebuilds() {
    rebuilds_ = 0;
    lastRebuildSec_ = -std::numeric_limits<double>::infinity();
}

} // namespace pelmor
