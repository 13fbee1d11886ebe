/*
 * Takes a lesson's session between idle, listening and paused, one operation at a time. Starting,
 * continuing, pausing, resuming, finishing and rebuilding all pass begin(), which checks the
 * state, takes the lease and returns a Done that is handed from callback to callback and called at
 * the very end. Start, continue and resume meet in startInput(); when it fails, startFailed(),
 * continueFailed() or resumeFailed() first lets the chain go and then settles the state. The chain
 * drives the input, while the lesson does the storing, the engines and the messages. sessionID_
 * ties the notices of a file input to the session they belong to.
 */
#include "session/session_machine.h"

#include "session/input_chain.h"
#include "session/session_machine_lesson.h"

#include "records/background.h"
#include "audio/audio_file.h"
#include "audio/decoded_copy.h"
#include "records/bracketed.h"
#include "records/ids.h"
#include "records/lesson_store.h"
#include "records/numbers.h"
#include "session/failure_text.h"

#include <QDir>
#include <QFileInfo>
#include <QFuture>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelmor {

namespace {
// Given to settleTranslations() by finish(); the end event and the summary wait for its callback.
constexpr double kTranslationSettleSec = 4.0;

void call(const SessionMachine::Done& done) {
    if (done) done();
}

// A folder that already holds a lesson: a second timeline appended onto it would make both unreadable.
std::optional<Error> occupiedOut(const QString& out) {
    // One lesson file is enough to refuse the folder, and the first one found is named in the
    // error. Other files in the folder do not count.
    for (QLatin1StringView name : LessonStore::lessonFiles)
        if (LessonStore::fileExists(QDir(out).filePath(QString(name))).exists)
            return Error(QStringLiteral("LessonModel"), 1,
                         QStringLiteral("输出目录里已经有一节课（") + QString(name) +
                             QStringLiteral("），不会接着写；请换一个空目录：") + out);
    return std::nullopt;
}
} // namespace

SessionMachine::SessionMachine(Lesson& lesson, QObject* parent)
    : QObject(parent), lesson_(lesson), sessionID_(newUuid()), chain_(std::make_unique<InputChain>(lesson)) {}

// A decode runs on a background thread and can still be going here; this cancels the token that
// its work hands to DecodedCopy::make().
SessionMachine::~SessionMachine() { decoding_.cancel(); }

const std::optional<SessionMachine::AudioInput>& SessionMachine::input() const { return chain_->input(); }

bool SessionMachine::ticking() const { return chain_->ticking(); }

int SessionMachine::audioAttempt() const { return chain_->attempt(); }

// operation_ keeps its last value after an operation ends, so it means something only while busy.
std::optional<SessionMachine::Operation> SessionMachine::operation() const {
    return busy() ? std::optional(operation_) : std::nullopt;
}

// On refusal `done` has already been called and the result is empty, so callers just return. On
// success every path that follows must call the result, or the caller never hears of the end. A
// pause while idle, for example, is refused by the switch before any lease is asked for.
SessionMachine::Done SessionMachine::begin(Operation op, Done done) {
    bool admitted = false;
    switch (op) {
    case Operation::start:
    case Operation::continuation: admitted = state_ == State::idle; break;
    case Operation::pause:
    case Operation::rebuild: admitted = state_ == State::listening; break;
    case Operation::resume: admitted = state_ == State::paused; break;
    case Operation::finish: admitted = running(); break;
    }
    auto lease = admitted ? operations_.tryBegin() : nullptr;
    if (!lease) {
        call(done);
        return {};
    }
    operation_ = op;
    // A missing completion becomes one that does nothing, so an empty result can only mean a
    // refusal.
    return SessionOperations::endingWith(lease, done ? std::move(done) : [] {});
}

// state_ is set before either signal, so slots read the new state. Idle to listening emits
// runningChanged, then stateChanged; listening to paused emits stateChanged alone; paused to idle
// emits stateChanged, then runningChanged. Setting the current state again emits nothing.
void SessionMachine::setState(State state) {
    if (state == state_) return;
    const bool wasRunning = running();
    state_ = state;
    // A session that begins is running before it listens; one that ends stops listening first.
    if (running() && !wasRunning) Q_EMIT runningChanged();
    Q_EMIT stateChanged();
    if (!running() && wasRunning) Q_EMIT runningChanged();
}

void SessionMachine::forget() {
    setState(State::idle);
    chain_->forget();
}

// Changes the state alone: the chain is neither started nor stopped, no session event is logged
// and no lease is taken.
void SessionMachine::assume(State state) { setState(state); }

// Takes the lease begin() needs, without its state check and without setting operation_.
SessionOperations::LeasePtr SessionMachine::hold() { return operations_.tryBegin(); }

// The input is in place before the state signals go out, and the chain's present recording choice
// is passed back to it unchanged.
void SessionMachine::assume(State state, const AudioInput& input) {
    chain_->use(input, chain_->records());
    setState(state);
}

// ---- starting

void SessionMachine::startLive(bool systemAudio, Done done) {
    done = begin(Operation::start, std::move(done));
    if (!done) return;
    // Permission and engines come before the folder is made, so a refusal of either leaves nothing
    // on the disk to clean up.
    auto afterPermission = [this, systemAudio, done](bool allowed) {
        if (!allowed) {
            lesson_.showStatus(StatusMessage(QStringLiteral("未获得麦克风权限")).bracketedDetail(QStringLiteral("声音设置 → 输入")));
            done();
            return;
        }
        lesson_.prepareEngines([this, systemAudio, done](bool ready) {
            if (!ready) {
                done();
                return;
            }
            QString made;
            try {
                // `made` stays empty if this throws, and startFailed() then has no folder to drop.
                // Once it is set, every later failure passes it on.
                made = lesson_.newLessonFolder();
                lesson_.openLesson(made, true);
                chain_->use({systemAudio ? AudioInput::Kind::systemAudio : AudioInput::Kind::microphone, {}, 1},
                            lesson_.savesAudio());
                // A fresh id makes pause points and end notices of an earlier session fail their
                // comparison.
                sessionID_ = newUuid();
                lesson_.resetClock(0);
            } catch (...) {
                startFailed(std::current_exception(), systemAudio, done, made);
                return;
            }
            startInput(SessionEvent::Kind::start, [this, systemAudio, done, made](Failure failure) {
                if (failure)
                    startFailed(failure, systemAudio, done, made);
                else
                    done();
            });
        });
    };
    // System audio asks for no permission here: the platform asks when the capture starts.
    if (systemAudio)
        afterPermission(true);
    else
        lesson_.askMicrophone(std::move(afterPermission));
}

void SessionMachine::startFile(const QString& file, const QString& out, double speed, Done done) {
    done = begin(Operation::start, std::move(done));
    if (!done) return;
    lesson_.prepareEngines([this, file, out, speed, done](bool ready) {
        if (!ready) {
            // Other failures after begin() reach fileFinished() through startFailed(); this branch
            // does not go there and has to call it itself.
            lesson_.fileFinished();
            done();
            return;
        }
        lesson_.nameIfUntitled(QFileInfo(file).completeBaseName());
        // Refused before any decoding, and before the lesson folder is made.
        if (const auto notAudio = lesson_.whyNotAudio(file)) {
            startFailed(std::make_exception_ptr(Error(AudioFileReader::errorDomain, 1, *notAudio)), std::nullopt, done);
            return;
        }
        if (const auto occupied = occupiedOut(out)) {
            startFailed(std::make_exception_ptr(*occupied), std::nullopt, done);
            return;
        }
        // Three cases need no decoding: a path that is not a regular file, a format that can be
        // read directly, and a file whose decoded copy exists already.
        if (!QFileInfo(file).isFile() || DecodedCopy::readsDirectly(file) || DecodedCopy::existing(file)) {
            startFileInput(file, out, speed, done);
            return;
        }
        // A file libsndfile cannot read (M4A) is decoded once, off the GUI thread, into its cached
        // copy; the input and later playback read that copy.
        lesson_.showStatus(QStringLiteral("正在解码音频文件…"));
        // The path is captured by value because the work runs on another thread after this
        // function has returned.
        auto work = [file](const CancelToken& token) {
            return DecodedCopy::make(file, [token] { return token.isCancelled(); });
        };
        // The context object brings the continuation back to this object's thread. It takes the
        // future rather than the string so that it also runs when the work threw; result() then
        // rethrows that exception here.
        [[maybe_unused]] auto chained =
            runInBackground(decoding_, std::move(work)).then(this, [this, file, out, speed, done](QFuture<QString> f) {
                try {
                    f.result();
                } catch (const Error& e) {
                    // A decoding Error is wrapped again so that the message names the file. Other
                    // exceptions pass through unchanged below.
                    startFailed(std::make_exception_ptr(Error(AudioFileReader::errorDomain, 1,
                                                              QStringLiteral("无法读取音频文件 %1（%2）")
                                                                  .arg(QFileInfo(file).fileName(), e.description()))),
                                std::nullopt, done);
                    return;
                } catch (...) {
                    startFailed(std::current_exception(), std::nullopt, done);
                    return;
                }
                startFileInput(file, out, speed, done);
            });
    });
}

// The part of startFile() after the engines are ready and the file is readable.
void SessionMachine::startFileInput(const QString& file, const QString& out, double speed, Done done) {
    try {
        // Checked a second time because a decode may have taken a while since startFile() looked,
        // and a lesson could have appeared in the folder meanwhile. Throwing it shares the failure
        // path below.
        if (const auto occupied = occupiedOut(out)) throw *occupied;
        lesson_.openLesson(out, true);
        sessionID_ = newUuid();
        // File audio is recorded again only when both settings agree; otherwise the source file is
        // indexed below.
        chain_->use({AudioInput::Kind::file, file, speed}, lesson_.savesAudio() && lesson_.recordsFileAudio());
        lesson_.prepareFileInput(file, speed, 0, sessionID_);
        // Unrecorded, the source file itself stands for the recording of the whole lesson.
        if (!chain_->records()) lesson_.indexSourceFile(file);
    } catch (...) {
        // No folder is passed on: `out` was chosen by the caller, so startFailed() does not drop
        // it.
        startFailed(std::current_exception(), std::nullopt, done);
        return;
    }
    startInput(SessionEvent::Kind::start, [this, done](Failure failure) {
        if (failure)
            startFailed(failure, std::nullopt, done);
        else
            done();
    });
}

// The start core, shared by start, continue and resume. What the chain started is left for its
// discard() when it fails.
void SessionMachine::startInput(SessionEvent::Kind event, FailureFn done) {
    chain_->start(event, [this, done](Failure failure) {
        if (!failure) {
            // Until here the state is still idle, or paused for a resume, so a start that fails
            // was never announced as listening.
            setState(State::listening);
            lesson_.showStatus(StatusMessage().state(QStringLiteral("正在听课…")).bracketedDetail(lesson_.recognizerInfo()));
            chain_->startTimer();
        }
        done(failure);
    });
}

// `systemAudio`: the live input the start was for; none for a file.
void SessionMachine::startFailed(const Failure& failure, std::optional<bool> systemAudio, Done done, const QString& made) {
    // Everything else waits for the discard, so what the chain started is let go before the new
    // folder may be dropped. The arguments are captured by value because the callback can come
    // after this call has returned.
    chain_->discard([this, failure, systemAudio, done, made] {
        setState(State::idle);
        // A start that fails creates nothing: the new lesson goes unless something was recorded.
        if (!made.isEmpty()) lesson_.dropNewLesson(made);
        lesson_.showStatus(StatusMessage(QStringLiteral("启动失败")).reason(failureText(failure), QStringLiteral("：")));
        // Tests whether there is a value, not which: false means the microphone and takes this
        // branch too. Only a file start, with no value, goes to fileFinished().
        if (systemAudio)
            lesson_.warnInputFailed(failure, *systemAudio);
        else
            lesson_.fileFinished();
        call(done);
    });
}

// ---- continuing, pausing, resuming

void SessionMachine::continueLesson(const QString& folder, const AudioInput& input, Done done) {
    done = begin(Operation::continuation, std::move(done));
    if (!done) return;
    lesson_.openToContinue(folder, [this, input, done](Failure failure) {
        // A lesson locked elsewhere or with an unreadable file opened read-only.
        if (!failure && !lesson_.recordable()) failure = lesson_.writeRefusal();
        if (failure)
            continueFailed(failure, done);
        else
            continueStored(input, done);
    });
}

// The lesson is open for writing.
void SessionMachine::continueStored(const AudioInput& input, Done done) {
    // This refusal and the permission one call done() directly instead of continueFailed(): the
    // chain has started nothing and no resume event was written, so there is nothing to undo.
    if (lesson_.externalRecording()) {
        lesson_.showStatus(QStringLiteral("外部录音课程不能继续听课"));
        done();
        return;
    }
    if (input.kind != AudioInput::Kind::microphone) {
        continueOpened(input, done);
        return;
    }
    lesson_.askMicrophone([this, input, done](bool allowed) {
        if (!allowed) {
            lesson_.showStatus(QStringLiteral("未获得麦克风权限"));
            done();
            return;
        }
        continueOpened(input, done);
    });
}

// The lesson is open for writing and the input allowed.
void SessionMachine::continueOpened(const AudioInput& input, Done done) {
    lesson_.prepareEngines([this, input, done](bool ready) {
        if (!ready) {
            done();
            return;
        }
        // Lesson time goes on from here instead of starting over: with a base of 600 the clock is
        // reset to 600, and a file input is prepared with the same offset.
        const double base = lesson_.resumeBase();
        sessionID_ = newUuid();
        // For a file input "recordFileAudio" is not consulted here.
        chain_->use(input, lesson_.savesAudio());
        try {
            if (input.kind == AudioInput::Kind::file)
                lesson_.prepareFileInput(input.file, input.speed, base, sessionID_);
            else
                lesson_.resetClock(base);
        } catch (...) {
            continueFailed(std::current_exception(), done);
            return;
        }
        startInput(SessionEvent::Kind::resume, [this, done](Failure failure) {
            if (failure)
                continueFailed(failure, done);
            else
                done();
        });
    });
}

void SessionMachine::continueFailed(const Failure& failure, Done done) {
    chain_->discard([this, failure, done] {
        auto failed = [this, failure, done](bool) {
            // Copied before setState(), whose signals can run slots. It may be empty, since
            // opening the lesson can fail before any input was given to the chain.
            const std::optional<AudioInput> input = chain_->input();
            setState(State::idle);
            lesson_.showStatus(StatusMessage(QStringLiteral("继续旧课失败")).reason(failureText(failure), QStringLiteral("：")));
            if (input && input->kind != AudioInput::Kind::file)
                lesson_.warnInputFailed(failure, input->kind == AudioInput::Kind::systemAudio);
            call(done);
        };
        // Normally the "resume" the start wrote before its audio failed; only the kind is looked at.
        const auto& events = lesson_.sessionEvents();
        // The end closes that resume, so the log does not stop on an open stretch: start, end,
        // resume becomes start, end, resume, end. Whether the write succeeded makes no difference
        // to `failed`.
        if (!events.empty() && events.back().kind == SessionEvent::Kind::resume)
            lesson_.logSession(SessionEvent::Kind::end, QDateTime::currentDateTimeUtc(), std::move(failed));
        else
            failed(true);
    });
}

void SessionMachine::pause(Done done) {
    done = begin(Operation::pause, std::move(done));
    if (!done) return;
    // `wall` comes from the chain's stop and stamps the event, so the time spent flushing the card
    // does not shift the pause.
    chain_->stop(true, [this, done](const QDateTime& wall) {
        lesson_.flushCard(QStringLiteral("暂停"));
        // Paused once the line is on the disk (or failed): the window's thread never waits for it.
        lesson_.logSession(SessionEvent::Kind::pause, wall, [this, done](bool ok) {
            // A failed write still pauses, because the input has already been stopped; only the
            // status line differs.
            setState(State::paused);
            lesson_.clearLiveText();
            lesson_.clearAudioWarning();
            lesson_.showStatus(ok ? StatusMessage().state(QStringLiteral("已暂停听课"))
                                  : StatusMessage(QStringLiteral("已暂停，但暂停事件未能保存"))
                                        .detail(QStringLiteral("请检查磁盘"), QStringLiteral("，")));
            done();
        });
    });
}

void SessionMachine::resume(Done done) {
    done = begin(Operation::resume, std::move(done));
    if (!done) return;
    // sessionID_ stays as it is: the session goes on, so later pause points and the end of a file
    // input still match it.
    lesson_.prepareEngines([this, done](bool ready) {
        if (!ready) {
            done();
            return;
        }
        // Lets resumeFailed() tell whether the start got as far as logging its resume: 3 events
        // before and 4 after means it did, and a pause has to be logged against it.
        const std::size_t before = lesson_.sessionEvents().size();
        startInput(SessionEvent::Kind::resume, [this, before, done](Failure failure) {
            if (failure)
                resumeFailed(failure, before, done);
            else
                done();
        });
    });
}

void SessionMachine::resumeFailed(const Failure& failure, std::size_t eventsBefore, Done done) {
    // Suspended rather than discarded: the session stays paused with its input, and resume() can
    // be tried again.
    chain_->suspend([this, failure, eventsBefore, done] {
        auto failed = [this, failure, done](bool) {
            setState(State::paused);
            lesson_.showStatus(StatusMessage(QStringLiteral("继续失败"))
                                   .bracketedDetail(QStringLiteral("仍已暂停"))
                                   .reason(failureText(failure), QStringLiteral("：")));
            const std::optional<AudioInput>& input = chain_->input();
            if (input && input->kind != AudioInput::Kind::file)
                lesson_.warnInputFailed(failure, input->kind == AudioInput::Kind::systemAudio);
            done();
        };
        if (lesson_.sessionEvents().size() > eventsBefore)
            lesson_.logSession(SessionEvent::Kind::pause, QDateTime::currentDateTimeUtc(), std::move(failed));
        else
            failed(true);
    });
}

// ---- the file input's own events

void SessionMachine::filePausePointReached(const QUuid& session) {
    if (sessionID_ != session) return;
    pause([this, session] {
        // Only the wait depends on the pause length: without a positive one the file resumes at once
        // (a pause that never ends would keep an unattended run from ever finishing).
        const double wait = lesson_.filePauseFor();
        // NaN fails the first test and infinity the second, so both count as no wait.
        const bool sleeps = wait > 0 && std::isfinite(wait);
        // Rounded up to whole milliseconds and held within int: 2.5 s gives 2500, 0.0004 s gives
        // 1. Even at 0 the timer runs resume() from the event loop, not inside the pause's own
        // completion.
        const auto ms = sleeps ? int(clampToInt64(std::ceil(wait * 1000.0), 0, std::numeric_limits<int>::max(), 0)) : 0;
        QTimer::singleShot(ms, Qt::PreciseTimer, this, [this, session] {
            // Checked again because the user may have resumed, ended or started another session
            // during the wait.
            if (sessionID_ == session && state_ == State::paused) resume();
        });
    });
}

void SessionMachine::systemAudioStartedLate(const std::optional<Error>& error, int attempt) {
    // Only the newest attempt may report: an outcome for attempt 2 is dropped once the chain is at
    // 3, and so is one that arrives after listening stopped.
    if (attempt == chain_->attempt() && listening()) lesson_.showSystemAudioOutcome(error);
}

void SessionMachine::fileEnded(const QUuid& session) {
    if (sessionID_ == session) finish();
}

// ---- finishing

void SessionMachine::finish(Done done) {
    // An end asked for during another operation still happens, after it.
    if (busy()) {
        // The retry goes through the whole check again. If the operation waited for left the
        // session idle, begin() refuses and `done` is still called.
        operations_.whenIdle([this, done] { finish(done); });
        return;
    }
    done = begin(Operation::finish, std::move(done));
    if (!done) return;
    chain_->stop(false, [this, done](const QDateTime& wall) {
        // The input is stopped first, so the translations still under way get their time before
        // the card is flushed and the end event written.
        lesson_.settleTranslations(kTranslationSettleSec, [this, wall, done] { ended(wall, done); });
    });
}

StatusMessage SessionMachine::endSummary(std::size_t sentences, std::size_t cards, const QString& folder) {
    // 42 sentences and 3 cards give "42 句，3 张卡", followed by the folder.
    return StatusMessage(QString::number(sentences) + QStringLiteral(" 句，") + QString::number(cards) + QStringLiteral(" 张卡"))
        .folder(folder, QStringLiteral(" → "));
}

void SessionMachine::ended(const QDateTime& wall, Done done) {
    lesson_.flushCard(QStringLiteral("结束"));
    // Ended once the line is on the disk (or failed): the window's thread never waits for it.
    lesson_.logSession(SessionEvent::Kind::end, wall, [this, done](bool endOK) {
        // The session ends whether or not the write succeeded; endOK only goes to showEnded(). The
        // sentence and card counts are read after the flush in ended(), so a card it adds is
        // included.
        setState(State::idle);
        lesson_.clearLiveText();
        chain_->forget();
        lesson_.clearAudioWarning();

        lesson_.showEnded(endSummary(lesson_.chunks().size(), lesson_.cards().size(), lesson_.folder()), endOK);

        lesson_.startInsights();
        lesson_.fileFinished();
        done();
    });
}

// ---- the input rebuild

bool SessionMachine::rebuild(const QString& reason) {
    // False means nothing was begun and the caller may ask again later; true means only that the
    // rebuild is under way, not that it succeeded.
    if (!chain_->input() || busy() || state_ != State::listening || !lesson_.openGeneration()) return false;
    // The empty completion is replaced inside begin(), so the test below sees only a refusal. The
    // chain receives the Done and has to call it when the rebuild is over, failed or not.
    Done done = begin(Operation::rebuild, {});
    if (!done) return false;
    chain_->rebuild(reason, std::move(done));
    return true;
}

} // namespace pelmor
