#include "app/unattended_run.h"

#include "app/core/run_report.h"
#include "app/core/signal_bridge.h"
#include "app/shell_models.h"
#include "records/diag.h"

#include <QPointer>

#include <algorithm>
#include <cmath>

namespace pelmor {

namespace {

const QString kTrue = QStringLiteral("true");
const QString kFalse = QStringLiteral("false");
constexpr double kDayMs = 86400.0 * 1000.0;

QString flag(bool on) { return on ? kTrue : kFalse; }

bool stillPreparing(WhisperEngine::State::Kind kind) {
    using K = WhisperEngine::State::Kind;
    return kind == K::idle || kind == K::downloading || kind == K::loading;
}

} // namespace

UnattendedRun::UnattendedRun(std::optional<FileMode> mode, ShellModels& models, std::function<void(int)> terminate,
                             QObject* parent)
    : QObject(parent), mode_(std::move(mode)), models_(models), terminate_(std::move(terminate)) {
    durationTimer_.setSingleShot(true);
    connect(&durationTimer_, &QTimer::timeout, this, &UnattendedRun::durationStep);
    // A file start that gives up never runs; the report must tell that apart from a finished run.
    connect(&models_, &ShellModels::runningChanged, this, [this] {
        if (lessonRequested_ && !reported_ && models_.running()) began_ = true;
    });
}

void UnattendedRun::startIfNeeded() {
    if (!mode_) return;
    if (models_.running() || started_) return;
    started_ = true;
    if (mode_->kind() == FileMode::Kind::open) {
        models_.openLesson(*mode_->open);
        return;
    }
    // A run that cannot begin says why at once and starts nothing (no folder, no download, no waits).
    if (const auto why = models_.refusal(*mode_)) {
        refuse(*why);
        return;
    }
    // Begun at launch already, unless the run looked refused then.
    models_.prepareWhisper();
    diag("app", QStringLiteral("等翻译会话…"));
    translationPass(0);
}

int UnattendedRun::stopBySignal(int signal) {
    if (!mode_ || mode_->kind() == FileMode::Kind::open || reported_) return exitCode_;
    const QString name = SignalBridge::name(signal);
    if (began_) {
        // The quit guard ends the lesson and the report follows. A file already read to its end is a run
        // that finished: only one cut short says so.
        if (!isFileRun() || stopped_) return exitCode_;
        const std::optional<ShellModels::FilePosition> at = models_.filePosition();
        if (!at || at->readSec >= at->fileSec) return exitCode_;
        stopped_ = RunFigures::Stop{name, at->readSec, at->fileSec};
        exitCode_ = 128 + signal;
        return exitCode_;
    }
    // Waiting for the translator or the model, or the start under way: the lesson never begins. The
    // waits see the report and go no further.
    started_ = true;
    notBegun_ = QStringLiteral("收到 ") + name + QStringLiteral(" 时还没开始");
    if (isFileRun()) stopped_ = RunFigures::Stop{name, std::nullopt, 0};
    report();
    return exitCode_;
}

void UnattendedRun::refuse(const QString& why) {
    // No lesson was made, so there is nothing to report: only the reason.
    reported_ = true;
    exitCode_ = 1;
    diag("app", QStringLiteral("启动失败：") + why);
    QTimer::singleShot(0, this, [this] {
        if (terminate_) terminate_(exitCode_);
    });
}

void UnattendedRun::translationPass(int pass) {
    if (reported_) return; // stopped while it waited
    if (pass >= timing.translationPasses || models_.translatorReady()) {
        afterTranslationWait();
        return;
    }
    QTimer::singleShot(timing.translationPassMs, Qt::PreciseTimer, this, [this, pass] { translationPass(pass + 1); });
}

void UnattendedRun::afterTranslationWait() {
    diag("app", QStringLiteral("翻译 ready=") + flag(models_.translatorReady()));
    if (isFileRun() && models_.preferWhisper()) {
        whisperSince_.start();
        whisperPass();
        return;
    }
    beginLesson();
}

void UnattendedRun::whisperPass() {
    if (reported_) return; // stopped while it waited
    const WhisperEngine::State state = models_.whisperState();
    if (!stillPreparing(state.kind)) {
        afterWhisperWait();
        return;
    }
    const std::pair<int, double> seen{int(state.kind), state.fraction};
    if (seen != whisperSeen_) {
        whisperSeen_ = seen;
        whisperSince_.restart();
    } else if (whisperSince_.elapsed() >= timing.whisperStallMs) {
        diag("app", QStringLiteral("Whisper 模型迟迟没有进展，不再等它"));
        afterWhisperWait();
        return;
    }
    QTimer::singleShot(timing.whisperPassMs, Qt::PreciseTimer, this, [this] { whisperPass(); });
}

void UnattendedRun::afterWhisperWait() {
    diag("app", models_.whisperStatus());
    beginLesson();
}

void UnattendedRun::beginLesson() {
    const bool live = !isFileRun();
    models_.setTitle(mode_->title);
    // Installed before the start, so that a start that gives up still reports.
    QPointer<UnattendedRun> self(this);
    models_.setOnFileFinished([self] {
        if (self) self->report();
    });
    lessonRequested_ = true;
    if (!live) {
        models_.startFile(*mode_->input, *mode_->out, mode_->speed, [] {});
        return;
    }
    diag("app", QStringLiteral("开始实时模式 system=") + flag(mode_->system));
    models_.startMicrophone(mode_->system, [self] {
        if (self) self->liveStarted();
    });
}

void UnattendedRun::liveStarted() {
    diag("app", models_.status() + QStringLiteral(" 内存 ") + QString::number(RunReport::memoryMiB()) +
                    QStringLiteral(" MB"));
    if (reported_) return;
    if (!models_.running()) {
        // The live start failed (its reason is the line above): the run is over and fails; a lesson
        // started by hand meanwhile is not its session, neither for the report nor for the duration.
        models_.setOnFileFinished(nullptr);
        reported_ = true;
        exitCode_ = 1;
        QTimer::singleShot(0, this, [this] {
            if (terminate_) terminate_(exitCode_);
        });
        return;
    }
    if (mode_->duration > 0) {
        durationClock_.start();
        durationStep();
    }
}

void UnattendedRun::durationStep() {
    if (reported_) return; // the run's session ended by other means
    const double left = mode_->duration * 1000.0 - double(durationClock_.elapsed());
    if (left > 0) {
        durationTimer_.start(int(std::ceil(std::min(left, kDayMs))));
        return;
    }
    models_.finishSession([] {});
}

void UnattendedRun::report() {
    if (reported_) return;
    reported_ = true;
    durationTimer_.stop();
    // The callback belongs to this run's session only. It is running right now, so it is cleared on
    // the next turn of the event loop rather than from inside itself.
    QTimer::singleShot(0, this, [this] { models_.setOnFileFinished(nullptr); });

    const bool live = !isFileRun();
    const bool notBegun = !notBegun_.isEmpty();
    // Stopped by a signal, which ends the program already.
    const bool stopped = notBegun || stopped_.has_value();
    // The file lesson never started: the reason, then the report, and the program fails.
    if (!live && !began_ && !notBegun) diag("app", models_.status());
    if (!began_) exitCode_ = 1;
    // Counted once the lesson's writes landed, without waiting for them here.
    models_.afterWrites(this, [this, live, stopped] {
        RunFigures figures = models_.figures();
        figures.memoryMiB = RunReport::memoryMiB();
        figures.notBegun = notBegun_;
        figures.stopped = stopped_;
        // What is known of a run without an open lesson: where a file run was to be written, and that no
        // recogniser ran for a lesson that never began.
        if (!live && figures.folder.isEmpty()) figures.folder = *mode_->out;
        if (!began_ && figures.recognizerInfo.isEmpty()) figures.recognizerInfo = QStringLiteral("没有启动");
        // Work that did not reach the disk fails the run, like a lesson that never started.
        if (figures.unsaved) exitCode_ = 1;
        RunReport::writeToStderr(RunReport::compose(figures, live));
        // A run stopped by a signal ends with the program, which the signal is ending already.
        if (live || stopped) return;
        organizingPass(0);
    });
}

void UnattendedRun::organizingPass(int pass) {
    if (pass < timing.organizingPasses && models_.organizing()) {
        QTimer::singleShot(timing.organizingPassMs, Qt::PreciseTimer, this, [this, pass] { organizingPass(pass + 1); });
        return;
    }
    QTimer::singleShot(timing.quitDelayMs, Qt::PreciseTimer, this, [this] {
        if (terminate_) terminate_(exitCode_);
    });
}

} // namespace pelmor
