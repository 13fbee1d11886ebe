#pragma once
// The whole-lesson transcript panel: every sentence of the open lesson with its time, question badge,
// play button, clickable English words and Chinese line; a search over both languages, pause markers
// between sentences, a count, the unfinished sentence while following the newest one, and scrolling
// that follows the active sentence (during playback the one being played) or the newest sentence until
// the user scrolls by hand. The main window shows it beside the canvas, the subtitle window without
// its header. Rows are updated by sentence id; unchanged rows keep their layout.
#include "records/chunk.h"
#include "transcript/scroll_follow.h"
#include "transcript/transcript_host.h"

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;

namespace pelmor {

class LessonModel;
class ScrollFollowAdapter;
class TranscriptRowsView;
class WordPopup;

class LinkedTranscriptView : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::optional<QUuid> activeChunkID;
        bool showHeader = true;
        bool followLatest = false;
        double fontSize = 16;
        std::function<void(const Chunk&)> onSelect;
        // The host says itself that the lesson has no recording to play: the pane does not repeat it.
        bool missingRecordingNoted = false;
    };

    LinkedTranscriptView(LessonModel& model, TranscriptHost host, Options options, QWidget* parent = nullptr);
    ~LinkedTranscriptView() override;

    void setActiveChunkID(const std::optional<QUuid>& id);
    const std::optional<QUuid>& activeChunkID() const { return options_.activeChunkID; }
    void setFontSize(double size);
    double fontSize() const { return options_.fontSize; }
    bool showHeader() const { return options_.showHeader; }
    bool followLatest() const { return options_.followLatest; }
    bool followingPaused() const { return follow_.paused(); }

    // The window's reveal request or vocabulary changed.
    void revealChanged();
    void vocabularyChanged();

    QString query() const;
    void setQuery(const QString& text);

    // Flips the sentence's audience-question tag as the user's; nothing in a read-only lesson or
    // without one; a failure goes to the status line.
    void toggleQuestion(const QUuid& chunkID);
    // The row's context menu (one item: "标为提问" or "不是提问"), made for the caller to show.
    QMenu* contextMenuFor(const QUuid& chunkID, QWidget* parent);
    // Opens the word popover for word `index` of the sentence, as a click on it does.
    void openWord(const QUuid& chunkID, std::size_t index);

    // Where the link curves attach, in this widget's coordinates: the active row (while listed) and the
    // visible scrolling area.
    std::optional<QRect> activeRowRect() const;
    QRect scrollAreaRect() const;

    TranscriptRowsView* rows() const { return rows_; }
    QLineEdit* searchField() const { return search_; }
    QLabel* countLabel() const { return count_; }
    QLabel* playHintLabel() const { return hint_; }
    QToolButton* closeButton() const { return close_; }
    QPushButton* resumeButton() const { return resume_; }
    WordPopup* wordPopup() const;
    ScrollFollowAdapter* scrollFollow() const { return adapter_; }

Q_SIGNALS:
    // The active row or the scrolling area moved or resized.
    void linkGeometryChanged();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    // refresh(), unless the first one is still to come (which takes the model as it is then).
    void modelChanged();
    void refreshPlayable();
    void refreshResume();
    void refreshSpokenWord();
    void newestChanged();
    void apply(const std::optional<ScrollRequest>& request);
    void clicked(const QUuid& chunkID, int part, std::size_t word);
    void select(const QUuid& chunkID);
    std::optional<Chunk> chunk(const QUuid& id) const;
    QString openFolder() const;
    bool playing() const;

    LessonModel& model_;
    TranscriptHost host_;
    Options options_;
    PanelFollow follow_;
    std::optional<Chunk> lastChunk_;
    QString lastPartial_;
    // The rows are first filled on the turn after the view is made: a view made for a lesson being
    // opened sees its sentences there once, instead of those of the lesson left and then the new ones,
    // each a pass over up to tens of thousands of rows, in the task that opens it.
    bool firstRefreshPending_ = true;
    std::optional<QUuid> lastRevealToken_;
    std::optional<QUuid> firstVisible_;
    bool appeared_ = false;
    // The row of a word being clicked: choosing it does not scroll it from under the pointer.
    std::optional<QUuid> keepInPlace_;

    TranscriptRowsView* rows_ = nullptr;
    ScrollFollowAdapter* adapter_ = nullptr;
    QLineEdit* search_ = nullptr;
    QLabel* count_ = nullptr;
    QLabel* hint_ = nullptr;
    QToolButton* close_ = nullptr;
    QWidget* resumeBar_ = nullptr;
    QPushButton* resume_ = nullptr;
    QPointer<WordPopup> popup_;
};

} // namespace pelmor
