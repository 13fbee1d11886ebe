#pragma once
// LessonPresentation: one window's coordinator between its views and the one LessonModel. It holds
// what belongs to the window and not to the lesson (the panes and the sheet it shows, its busy flag,
// the pending request to show one sentence, the save-audio decision of the session it started, its
// library store and word lookup) and runs the start, continue, pause, resume and end flows with
// their consent and continuation sheets, the opening of a stored lesson at one sentence, and the
// organising of all raw cards. The views never drive a session themselves: they call this object,
// which checks the window's control policy first. Main thread only.
#include "window/lesson_control_policy.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QFontMetrics;

namespace pelmor {

class LessonModel;
class LibraryStore;
class WordLookup;
class BulkOrganizeRun;
struct Chunk;

class LessonPresentation : public QObject {
    Q_OBJECT
public:
    // The modal sheet a window shows; a shown sheet is never replaced by another.
    enum class Sheet { consent, continuation, bulkOrganize, vocabulary, quiz, reminder };
    Q_ENUM(Sheet)
    // "consent", "continuation", "bulkOrganize", "vocabulary", "quiz", "reminder".
    static QString rawValue(Sheet sheet);

    // A request to scroll to and highlight one sentence. `token` is new for every request, so asking
    // again for the same sentence is still a change; `folder` is the lesson folder open when it was
    // made (empty: none).
    struct Reveal {
        QUuid token;
        QString folder;
        QUuid chunkID;
        bool operator==(const Reveal&) const = default;
    };

    // A lesson operation of the model: it must call `done` once when it has returned (done, refused
    // or failed).
    using Operation = std::function<void(std::function<void()> done)>;

    // `library` is the window's view of the library, made by the window's maker (null in tests that
    // need none).
    explicit LessonPresentation(std::shared_ptr<LibraryStore> library, QObject* parent = nullptr);
    ~LessonPresentation() override;

    // ---- published state
    bool showTranscript() const { return showTranscript_; }
    void setShowTranscript(bool on);
    bool showHistory() const { return showHistory_; }
    void setShowHistory(bool on);
    const std::optional<Sheet>& sheet() const { return sheet_; }
    // The window closed its sheet itself (cancel, Escape, its own done button).
    void dismissSheet();
    bool busy() const { return busy_; }
    const std::optional<Reveal>& reveal() const { return reveal_; }
    bool sessionSavesAudio() const { return sessionSavesAudio_; }

    // ---- plain state
    // The raw cards collected for the bulk-organise sheet, in canvas order.
    const std::vector<QUuid>& confirmedCardIDs() const { return confirmedCardIDs_; }
    // The label the continuation sheet shows, set when that sheet is requested.
    const QString& continuationLabel() const { return continuationLabel_; }
    LibraryStore& library() const { return *library_; }
    const std::shared_ptr<LibraryStore>& libraryStore() const { return library_; }
    // The window's word lookup, made by the first view that needs it and shared by all its popovers.
    WordLookup* lookup() const { return lookup_.get(); }
    void setLookup(std::shared_ptr<WordLookup> lookup) { lookup_ = std::move(lookup); }

    // ---- operations
    LessonControlPolicy policy(const LessonModel& model) const;
    // Starts a new lesson or continues the open one, asking first where needed. Ignored while a
    // sheet is shown or when the policy refuses it.
    void requestStart(LessonModel& model, bool continuing, bool systemAudio);
    // The continuation sheet's confirm button.
    void confirmContinuation(LessonModel& model, bool systemAudio);
    // The consent sheet's two start buttons; `save`: whether the session saves its audio.
    void acceptConsent(bool save, LessonModel& model, bool systemAudio);
    void pauseOrResume(LessonModel& model);
    void end(LessonModel& model);
    // Shows a sheet unless one is shown.
    void present(Sheet sheet, const LessonModel& model);
    // Offers the after-class todo reminder once per opened lesson store.
    void presentReminderIfNeeded(LessonModel& model);
    // Drops the reveal request and the sheet that belong to another lesson folder than the open one.
    void lessonChanged(const LessonModel& model);
    // A reveal request for one sentence of the open lesson; nothing for a sentence it does not hold.
    void select(const Chunk& chunk, const LessonModel& model);
    // Opens a stored lesson folder, optionally at one sentence; false when refused. The only operation
    // that reports its refusals, in the model's status line. Another lesson is read off the GUI thread:
    // the sentence is selected, the history closed and `opened` run once it is open (at once when the
    // folder is the open one); the last open asked for wins over a lesson still being read, one of the
    // open lesson included.
    bool open(const QString& folder, const std::optional<QUuid>& chunkID, LessonModel& model,
              std::function<void()> opened = {});
    // Collects the raw cards and shows the bulk-organise sheet.
    void requestBulkOrganize(LessonModel& model);
    // The bulk-organise sheet's confirm button: closes it and organises the collected cards.
    void confirmBulkOrganize(LessonModel& model);

    // Runs one lesson operation under the busy flag. A call made while busy is dropped, not queued.
    // Busy is cleared when the operation calls its `done`, throws, or drops `done` without calling it.
    void perform(const Operation& operation);

    // The continuation label of the open lesson: "接着录《title · date》".
    static QString continuationTitle(const LessonModel& model);
    // The same within `width` pixels of `metrics`: the date gives way first, then the title's last
    // words (its first words stay while they fit).
    static QString continuationTitle(const LessonModel& model, const QFontMetrics& metrics, int width);

Q_SIGNALS:
    void showTranscriptChanged();
    void showHistoryChanged();
    void sheetChanged();
    void busyChanged();
    void revealChanged();
    void sessionSavesAudioChanged();

private:
    class BusyScope;
    friend class BusyScope;

    void start(LessonModel& model, bool systemAudio);
    // open() once the folder is the open lesson.
    bool showOpened(const std::optional<QUuid>& chunkID, LessonModel& model, const std::function<void()>& opened);
    void setSheet(std::optional<Sheet> sheet);
    void setBusy(bool on);
    void setSessionSavesAudio(bool on);

    bool showTranscript_ = false;
    bool showHistory_ = false;
    std::optional<Sheet> sheet_;
    bool busy_ = false;
    std::optional<Reveal> reveal_;
    bool sessionSavesAudio_ = false;
    std::vector<QUuid> confirmedCardIDs_;
    QString continuationLabel_;
    std::optional<QString> continuation_;
    QString sheetFolder_; // empty: none
    std::optional<quint64> reminderStore_; // the store generation the reminder was last offered for
    const std::shared_ptr<LibraryStore> library_;
    std::shared_ptr<WordLookup> lookup_;
    QPointer<BulkOrganizeRun> bulkRun_;
    // The open() waiting for its lesson to be read.
    struct PendingOpen {
        QString folder;
        std::optional<QUuid> chunkID;
        std::function<void()> opened;
    };
    std::optional<PendingOpen> pendingOpen_;
    QMetaObject::Connection pendingConnection_;
};

// Announces a change of this model's save-audio choice to every view that shows it, in every window.
void announceAudioChoice(LessonModel& model);

} // namespace pelmor
