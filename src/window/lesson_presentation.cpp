#include "window/lesson_presentation.h"

#include "assistant/claude_gate.h"
#include "records/diag.h"
#include "records/entry_name.h"
#include "records/ids.h"
#include "records/lesson_name.h"
#include "records/lesson_store.h"
#include "records/library_root.h"
#include "records/status_message.h"
#include "records/text.h"
#include "session/error_text.h"
#include "session/lesson_audio_choices.h"
#include "session/lesson_model.h"
#include "window/bulk_organize.h"
#include "window/display_locale.h"

#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLocale>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace pelmor {

namespace {

// The model's status line, through its published setter, so its change hook runs.
void tellStatus(LessonModel& model, const StatusMessage& message) { static_cast<PlaybackEntries&>(model).setStatus(message); }

QString openFolder(const LessonModel& model) { return model.store() ? model.store()->folder() : QString(); }

// Two folders as standardised file locations: "a/b/../c/" and "a/c" are the same folder.
QString standardised(const QString& folder) {
    if (folder.isEmpty()) return folder;
    return QDir::cleanPath(QUrl::fromLocalFile(QFileInfo(folder).absoluteFilePath()).toLocalFile());
}

// The locale's numeric date with the year as the locale writes it and a two-digit month and day.
QString numericDate(const QDate& date) {
    const QLocale locale = displayLocale();
    QString format = locale.dateFormat(QLocale::ShortFormat);
    static const QRegularExpression years(QStringLiteral("y+"));
    static const QRegularExpression months(QStringLiteral("M+"));
    static const QRegularExpression days(QStringLiteral("d+"));
    format.replace(years, QStringLiteral("yyyy"));
    format.replace(months, QStringLiteral("MM"));
    format.replace(days, QStringLiteral("dd"));
    return locale.toString(date, format);
}

} // namespace

// Clears the busy flag of its presentation exactly once: when the operation calls `done`, or when
// the last copy of `done` goes away uncalled (the operation threw or returned early and dropped
// it). A dropped `done` may go away in the middle of the model's own work, so that clear waits for
// the next turn of the event loop.
class LessonPresentation::BusyScope {
public:
    explicit BusyScope(LessonPresentation* owner) : owner_(owner) {}
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
    ~BusyScope() {
        if (released_ || !owner_) return;
        QMetaObject::invokeMethod(owner_.data(), [owner = owner_] { if (owner) owner->setBusy(false); },
                                  Qt::QueuedConnection);
    }
    void release() {
        if (released_) return;
        released_ = true;
        if (owner_) owner_->setBusy(false);
    }

private:
    QPointer<LessonPresentation> owner_;
    bool released_ = false;
};

QString LessonPresentation::rawValue(Sheet sheet) {
    switch (sheet) {
    case Sheet::consent: return QStringLiteral("consent");
    case Sheet::continuation: return QStringLiteral("continuation");
    case Sheet::bulkOrganize: return QStringLiteral("bulkOrganize");
    case Sheet::vocabulary: return QStringLiteral("vocabulary");
    case Sheet::quiz: return QStringLiteral("quiz");
    case Sheet::reminder: return QStringLiteral("reminder");
    }
    return {};
}

LessonPresentation::LessonPresentation(std::shared_ptr<LibraryStore> library, QObject* parent)
    : QObject(parent), library_(std::move(library)) {}

LessonPresentation::~LessonPresentation() {
    // The run's end clears busy: let it do so while this object is still whole.
    delete bulkRun_.data();
}

// ---- published state

void LessonPresentation::setShowTranscript(bool on) {
    showTranscript_ = on;
    Q_EMIT showTranscriptChanged();
}

void LessonPresentation::setShowHistory(bool on) {
    showHistory_ = on;
    Q_EMIT showHistoryChanged();
}

void LessonPresentation::setSheet(std::optional<Sheet> sheet) {
    if (sheet_ == sheet) return;
    sheet_ = sheet;
    Q_EMIT sheetChanged();
}

void LessonPresentation::dismissSheet() { setSheet(std::nullopt); }

void LessonPresentation::setBusy(bool on) {
    if (busy_ == on) return;
    busy_ = on;
    Q_EMIT busyChanged();
}

void LessonPresentation::setSessionSavesAudio(bool on) {
    sessionSavesAudio_ = on;
    Q_EMIT sessionSavesAudioChanged();
}

// ---- the busy section

void LessonPresentation::perform(const Operation& operation) {
    if (busy_) return; // dropped, not queued
    setBusy(true);
    auto scope = std::make_shared<BusyScope>(this);
    std::function<void()> done = [scope] { scope->release(); };
    try {
        operation(std::move(done));
    } catch (const std::exception& e) {
        diag("lesson", QStringLiteral("操作失败：") + errorText(e));
        scope->release();
    } catch (...) {
        diag("lesson", QStringLiteral("操作失败"));
        scope->release();
    }
}

// ---- policy and the session flows

LessonControlPolicy LessonPresentation::policy(const LessonModel& model) const {
    LessonControlPolicy p = LessonControlPolicy::of(model, busy_);
    p.rootProblem = libraryRootProblem(LessonStore::root(model.settings()));
    return p;
}

void LessonPresentation::requestStart(LessonModel& model, bool continuing, bool systemAudio) {
    if (sheet_) return;
    const LessonControlPolicy p = policy(model);
    if (continuing ? !p.allowsContinue() : !p.allowsNewStart()) return;
    continuation_ = continuing ? std::optional<QString>(openFolder(model)) : std::nullopt;
    if (continuing) {
        continuationLabel_ = continuationTitle(model);
        present(Sheet::continuation, model);
        return;
    }
    if (model.saveAudioAsked())
        start(model, systemAudio);
    else
        present(Sheet::consent, model);
}

void LessonPresentation::confirmContinuation(LessonModel& model, bool systemAudio) {
    // In each refusal the sheet stays open.
    if (sheet_ != Sheet::continuation) return;
    if (!continuation_ || *continuation_ != openFolder(model)) return;
    if (!policy(model).allowsContinue()) return;
    setSheet(std::nullopt);
    // `continuation_` stays set, so a start after the consent answer continues the same folder.
    if (model.saveAudioAsked())
        start(model, systemAudio);
    else
        present(Sheet::consent, model);
}

void LessonPresentation::acceptConsent(bool save, LessonModel& model, bool systemAudio) {
    // Only the consent sheet's own buttons answer the question.
    if (sheet_ != Sheet::consent) return;
    LessonAudioChoices::set(model, save);
    announceAudioChoice(model);
    model.setSaveAudioAsked(true);
    setSheet(std::nullopt);
    start(model, systemAudio);
}

void LessonPresentation::start(LessonModel& model, bool systemAudio) {
    const std::optional<QString> folder = continuation_;
    const LessonControlPolicy p = policy(model);
    if (folder ? !p.allowsContinue() : !p.allowsNewStart()) return;
    setShowHistory(false);
    setSessionSavesAudio(LessonAudioChoices::value(model).value_or(model.saveAudio()));
    QPointer<LessonModel> guarded(&model);
    perform([guarded, folder, systemAudio](std::function<void()> done) {
        auto after = [guarded, done = std::move(done)] {
            // The answer applied to the session it started; a failed start keeps it for the next try.
            if (guarded && guarded->running()) {
                LessonAudioChoices::clear(*guarded);
                announceAudioChoice(*guarded);
            }
            done();
        };
        if (folder) {
            // Another folder opened meanwhile: nothing is started and nothing is said.
            if (openFolder(*guarded) != *folder) return after();
            LessonModel::AudioInput input;
            input.kind = systemAudio ? LessonModel::AudioInput::Kind::systemAudio : LessonModel::AudioInput::Kind::microphone;
            guarded->continueLesson(*folder, input, std::move(after));
        } else {
            guarded->startMicrophone(systemAudio, std::move(after));
        }
    });
}

void LessonPresentation::pauseOrResume(LessonModel& model) {
    const LessonControlPolicy p = policy(model);
    QPointer<LessonModel> guarded(&model);
    if (p.allowsPause())
        perform([guarded](std::function<void()> done) { guarded->pause(std::move(done)); });
    else if (p.allowsResume())
        perform([guarded](std::function<void()> done) { guarded->resume(std::move(done)); });
}

void LessonPresentation::end(LessonModel& model) {
    if (!policy(model).allowsEnd()) return;
    QPointer<LessonModel> guarded(&model);
    perform([guarded](std::function<void()> done) { guarded->finishSession(std::move(done)); });
}

// ---- sheets and reveals

void LessonPresentation::present(Sheet sheet, const LessonModel& model) {
    if (sheet_) return; // the shown sheet and its folder stay
    sheetFolder_ = openFolder(model);
    setSheet(sheet);
}

void LessonPresentation::presentReminderIfNeeded(LessonModel& model) {
    if (sheet_ || busy_ || !model.shouldShowTodoReminder()) return;
    // The remembered store counts only while it is still the open one; a released store is none.
    // (two absent stores are the same).
    const std::optional<quint64> open = model.store() ? std::optional(model.storeGeneration()) : std::nullopt;
    if (!open || reminderStore_ == open) return;
    reminderStore_ = open;
    present(Sheet::reminder, model);
}

void LessonPresentation::lessonChanged(const LessonModel& model) {
    const QString folder = openFolder(model);
    if (reveal_ && reveal_->folder != folder) {
        reveal_.reset();
        Q_EMIT revealChanged();
    }
    if (sheetFolder_ != folder) setSheet(std::nullopt);
}

void LessonPresentation::select(const Chunk& chunk, const LessonModel& model) {
    const auto& chunks = model.chunks();
    const bool ours = std::any_of(chunks.begin(), chunks.end(), [&](const Chunk& c) { return c.id == chunk.id; });
    if (!ours) return;
    reveal_ = Reveal{newUuid(), openFolder(model), chunk.id};
    Q_EMIT revealChanged();
}

bool LessonPresentation::open(const QString& folder, const std::optional<QUuid>& chunkID, LessonModel& model,
                              std::function<void()> opened) {
    if (!policy(model).allowsSwitchLesson()) {
        tellStatus(model, QStringLiteral("请先结束听课，再切换课程"));
        return false;
    }
    // A listed name that is not UTF-8 stands for no path: say so rather than call the lesson gone.
    if (fileio::hasUndecodedBytes(QFileInfo(folder).fileName())) {
        tellStatus(model, StatusMessage()
                             .reason(QStringLiteral("课程文件夹的名字不是 UTF-8 编码"))
                             .happened(QStringLiteral("无法打开"), QStringLiteral("，"))
                             .subject(fileio::shownName(QFileInfo(folder).fileName()), QStringLiteral("：")));
        return false;
    }
    if (!QFileInfo(folder).isDir()) {
        tellStatus(model, QStringLiteral("课程已被移动或删除，无法返回原句"));
        return false;
    }
    pendingOpen_.reset();
    QObject::disconnect(pendingConnection_);
    if (standardised(openFolder(model)) == standardised(folder)) {
        // The last click wins: a lesson still being read is not put in place of this one later.
        model.keepShownLesson();
        return showOpened(chunkID, model, opened);
    }

    pendingOpen_ = PendingOpen{folder, chunkID, std::move(opened)};
    pendingConnection_ = connect(&model, &LessonModel::lessonOpenFinished, this,
                                 [this, &model](const QString& done, bool ok) {
                                     // A superseded open ends too, under its own folder.
                                     if (!pendingOpen_ || done != pendingOpen_->folder) return;
                                     QObject::disconnect(pendingConnection_);
                                     const PendingOpen pending = *std::exchange(pendingOpen_, std::nullopt);
                                     // The model reports its own failure.
                                     if (ok) showOpened(pending.chunkID, model, pending.opened);
                                 });
    model.openLesson(folder);
    // A refusal ends the open before openLesson() returns.
    return pendingOpen_.has_value() || standardised(openFolder(model)) == standardised(folder);
}

bool LessonPresentation::showOpened(const std::optional<QUuid>& chunkID, LessonModel& model,
                                    const std::function<void()>& opened) {
    if (chunkID) {
        const auto& chunks = model.chunks();
        const auto found = std::find_if(chunks.begin(), chunks.end(), [&](const Chunk& c) { return c.id == *chunkID; });
        if (found == chunks.end()) {
            tellStatus(model, QStringLiteral("已打开课程，但原句已不存在"));
            return false;
        }
        if (model.playback().isPlaying()) model.playback().stop();
        select(*found, model);
        setShowTranscript(true);
        model.setFocusMode(false);
    }
    setShowHistory(false);
    setSheet(std::nullopt);
    if (opened) opened();
    return true;
}

// ---- bulk organising

void LessonPresentation::requestBulkOrganize(LessonModel& model) {
    if (sheet_ || busy_ || model.running() || model.readOnly() || !model.store()) return;
    confirmedCardIDs_.clear();
    for (const NoteCard& card : model.canvas().cards)
        if (card.isRaw) confirmedCardIDs_.push_back(card.id);
    if (!confirmedCardIDs_.empty()) present(Sheet::bulkOrganize, model);
}

void LessonPresentation::confirmBulkOrganize(LessonModel& model) {
    if (sheet_ != Sheet::bulkOrganize) return;
    if (sheetFolder_ != openFolder(model)) return;
    std::vector<QUuid> ids = confirmedCardIDs_;
    setSheet(std::nullopt);
    QPointer<LessonModel> guarded(&model);
    perform([this, guarded, ids = std::move(ids)](std::function<void()> done) mutable {
        // A key blocked after an earlier failure, or a cool-down, must not stop the run untried.
        ClaudeRequestGate::shared().credentialsChanged();
        bulkRun_ = BulkOrganizeRun::start(*guarded, std::move(ids), this, std::move(done));
    });
}

// ---- the continuation label

namespace {

// The lesson's name and the date it is known by. A folder named "yyyy-MM-dd HHmm name" (as new
// lessons are) gives its name and, without a session or a card, its date: the date is not repeated
// in the name.
std::pair<QString, QString> continuationParts(const LessonModel& model) {
    const QString folder = model.folderName();
    const std::optional<StampedName> stamped = stampedName(folder);
    const QDate folderDate = stamped ? stamped->date : QDate();
    QString title = model.canvas().lessonTitle;
    if (title.isEmpty()) title = stamped && !stamped->title.isEmpty() ? stamped->title : folder;
    QDateTime date;
    if (!model.sessionEvents().empty())
        date = model.sessionEvents().front().wall;
    else if (!model.canvas().cards.empty())
        date = model.canvas().cards.front().createdAt;
    const QString dateText = date.isValid()   ? numericDate(date.toLocalTime().date())
                             : folderDate.isValid() ? numericDate(folderDate)
                                                    : folder.left(16);
    return {title, dateText};
}

} // namespace

QString LessonPresentation::continuationTitle(const LessonModel& model) {
    const auto [title, dateText] = continuationParts(model);
    return QStringLiteral("接着录《") + title + QStringLiteral(" · ") + dateText + QStringLiteral("》");
}

QString LessonPresentation::continuationTitle(const LessonModel& model, const QFontMetrics& metrics, int width) {
    const auto [title, dateText] = continuationParts(model);
    const QString front = QStringLiteral("接着录《"), back = QStringLiteral("》");
    const auto fits = [&](const QString& text) { return metrics.horizontalAdvance(text) <= width; };
    // The title is what names the lesson: the date gives way first, then the title's last words, a
    // word at a time (a Chinese title's words as a line breaks them), down to its first word.
    if (const QString whole = front + title + QStringLiteral(" · ") + dateText + back; fits(whole)) return whole;
    if (const QString undated = front + title + back; fits(undated)) return undated;
    const std::vector<qsizetype> breaks = wordBreaks(title);
    for (auto at = breaks.rbegin(); at != breaks.rend(); ++at) {
        if (*at <= 0 || *at >= title.size()) continue;
        const QString cut = front + title.left(*at).trimmed() + QChar(0x2026) + back;
        if (fits(cut)) return cut;
    }
    // Narrower than the title's first word: no word is cut inside, the title gives way to the ellipsis.
    return front + QChar(0x2026) + back;
}

void announceAudioChoice(LessonModel& model) { Q_EMIT model.saveAudioChanged(); }

} // namespace pelmor
