#pragma once
// The floating panel in which the student browses the stored lessons, files them into folders of
// their own, searches the text of every lesson and opens one lesson, optionally at one sentence.
// The host builds it anew each time it is shown. It writes only through the LibraryStore; the search
// indexes are loaded on the library's background queue on every refresh (a new refresh cancels the
// one it replaces), and every search runs on a search thread of its own over the loaded indexes, so
// typing never waits for it: the main thread only shows the results. A search a newer key makes
// unwanted stops between lessons.
#include "library/compact_search_index.h"
#include "library/lesson_search_index.h"
#include "library/library_records.h"

#include "library/history_folder_editor.h"

#include <QFrame>
#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QUuid>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace pelmor {

class HistoryFolderRow;
class HistoryHitModel;
class HistoryLessonModel;
class LibraryStore;

// Bold ranges over a text (UTF-16 offsets); the text itself stays plain.
struct HighlightedText {
    struct Range {
        qsizetype start = 0;
        qsizetype length = 0;
        bool operator==(const Range&) const = default;
    };
    QString text;
    std::vector<Range> bold;
    bool operator==(const HighlightedText&) const = default;
};

class HistoryPanel : public QFrame {
    Q_OBJECT
public:
    struct Scope {
        enum class Case { all, unfiled, folder };
        Case kind = Case::all;
        QUuid folderID; // for `folder` only

        static Scope all() { return {}; }
        static Scope unfiled() { return {Case::unfiled, {}}; }
        static Scope folder(const QUuid& id) { return {Case::folder, id}; }
        bool operator==(const Scope&) const = default;
    };

    // Opens a lesson folder (a path), at a sentence when one is given; the card of a hit on a card or
    // point comes along for hosts that can show it. The host hides the panel when the open succeeds.
    using OpenCallback =
        std::function<void(const QString& folder, const std::optional<QUuid>& chunkID, const std::optional<QUuid>& cardID)>;

    static constexpr int panelWidth = 520, minimumPanelHeight = 280, idealPanelHeight = 440, maximumPanelHeight = 520;
    static constexpr int sidebarWidth = 152;
    static constexpr int cornerRadius = 12;
    static constexpr int hitsPerLesson = 3;
    // "pelmor-history-lesson:": a lesson row or a hit dragged as plain text, followed by its folder name.
    static const QString dragPrefix;

    HistoryPanel(LibraryStore& library, OpenCallback onOpen, std::function<void()> onClose, QString cacheDirectory,
                 QWidget* parent = nullptr);
    ~HistoryPanel() override;

    // ---- the panel's rules
    static QStringList visibleLessons(const QStringList& lessons, const LibraryState& state, const Scope& scope);
    // With `threads` and `cancel` as CompactSearchIndex::search takes them.
    static std::vector<LessonSearchIndex::Hit> searchResults(const QString& query,
                                                             const std::vector<SharedCompactIndex>& indexes,
                                                             const QStringList& lessons, const LibraryState& state,
                                                             const Scope& scope, int threads = 1,
                                                             const std::atomic<bool>* cancel = nullptr);
    static HighlightedText highlighted(const QString& text, const QString& query);
    static QString timestamp(std::optional<double> seconds);

    // Files the dragged lessons into the scope; false refuses the drop.
    bool acceptDrop(const QStringList& payloads, const Scope& scope);
    void openLesson(const QString& lesson, const std::optional<QUuid>& chunkID, const std::optional<QUuid>& cardID = {});
    // A new refresh; a running one is cancelled.
    void refresh();

    // ---- view state (read by tests and the host)
    const Scope& scope() const { return scope_; }
    void setScope(const Scope& scope);
    // True until every lesson's whole index is read; the lesson list fills in before that.
    bool loading() const { return loading_; }
    // Whether the lesson list shows the latest refresh's lessons (their listing, or their whole indexes).
    bool listShown() const { return listed_ || !loading_; }
    const QStringList& lessons() const { return lessons_; }
    const std::vector<SharedCompactIndex>& indexes() const { return indexes_; }
    // The loading of the latest refresh.
    std::shared_ptr<const LessonSearchIndex::Batch> loadBatch() const { return batch_; }
    const std::vector<LessonSearchIndex::Hit>& hits() const { return hits_; }
    std::optional<QString> error() const { return error_; }
    QLineEdit* searchField() const { return search_; }
    QListView* lessonList() const { return lessonList_; }
    QListView* hitList() const { return hitList_; }
    QStackedWidget* results() const { return results_; }
    QLabel* emptyTitle() const { return emptyTitle_; }
    QLabel* emptyHint() const { return emptyHint_; }
    QLabel* logProblem() const { return logProblem_; }
    QPushButton* newFolderButton() const { return newFolder_; }
    HistoryFolderEditor* folderEditor() const { return editor_; }
    QMessageBox* deleteConfirmation() const { return deleting_; }
    // The sidebar rows, "全部" and "未分类" first.
    std::vector<HistoryFolderRow*> folderRows() const;

    // The sheets of the sidebar.
    void editFolder(const std::optional<LessonFolder>& folder);
    void confirmDelete(const LessonFolder& folder);

Q_SIGNALS:
    // A search finished and its hits are shown (tests wait for it).
    void searchShown();
    void refreshed();
    // Lessons were added to the list while their indexes are still being read.
    void listed();

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void setError(std::optional<QString> error);
    void perform(const std::function<void()>& operation);
    void rebuildSidebar();
    // The folder log's problem, and whether a folder can be made.
    void showLibraryProblems();
    void libraryStateChanged();
    void updateResults();
    void queryChanged();
    void startSearch();
    QString lessonTitle(const QString& lesson) const;
    void setIndexes(QStringList lessons, std::vector<SharedCompactIndex> indexes);

    LibraryStore& library_;
    OpenCallback onOpen_;
    std::function<void()> onClose_;
    QString cacheDirectory_;

    Scope scope_;
    QStringList lessons_;
    std::vector<SharedCompactIndex> indexes_;
    QHash<QString, QString> titles_; // by lesson folder name
    std::shared_ptr<LessonSearchIndex::Batch> batch_;
    bool loading_ = true;
    bool listed_ = false; // the list shows lessons of the running refresh
    quint64 refreshGeneration_ = 0;
    std::optional<QString> error_;
    // Why the library root cannot hold lessons, as of the latest refresh.
    std::optional<QString> rootProblem_;
    std::vector<LessonFolder> shownFolders_;

    // The search worker: one search at a time; the newest request waits for the running one.
    quint64 searchGeneration_ = 0;
    bool searchRunning_ = false;
    bool searchPending_ = false;
    // Set when the running search's answer is no longer wanted: it stops between lessons.
    std::shared_ptr<std::atomic<bool>> searchCancel_;
    std::vector<LessonSearchIndex::Hit> hits_;
    QString hitsQuery_;

    QLineEdit* search_ = nullptr;
    QToolButton* clear_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QLabel* logProblem_ = nullptr;
    QPushButton* newFolder_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    QStackedWidget* results_ = nullptr;
    QListView* lessonList_ = nullptr;
    QListView* hitList_ = nullptr;
    HistoryLessonModel* lessonModel_ = nullptr;
    HistoryHitModel* hitModel_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyHint_ = nullptr;
    QPointer<HistoryFolderEditor> editor_;
    QPointer<QMessageBox> deleting_;
};

// One row of the sidebar: "全部", "未分类" or a user folder; a drop target for dragged lessons.
class HistoryFolderRow : public QWidget {
    Q_OBJECT
public:
    HistoryFolderRow(HistoryPanel* panel, const QString& title, const QIcon& icon, HistoryPanel::Scope scope,
                     std::optional<LessonFolder> folder, QWidget* parent = nullptr);
    const HistoryPanel::Scope& scope() const { return scope_; }
    const QString& title() const { return title_; }
    const std::optional<LessonFolder>& folder() const { return folder_; }
    void setCount(int count);
    QString countText() const;
    void setSelected(bool selected);
    // What a drop of plain text does: the payloads are its lines.
    bool dropText(const QString& text);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QColor selectionTint() const;

    HistoryPanel* panel_;
    QString title_;
    HistoryPanel::Scope scope_;
    std::optional<LessonFolder> folder_;
    QLabel* count_ = nullptr;
    bool selected_ = false;
};

} // namespace pelmor
