#pragma once
// The working area of a main window: the canvas and, when shown, the whole-lesson transcript pane
// (exactly 360 wide; the canvas keeps at least 320) side by side, the link curves from the linked
// sentence's row to the canvas points that cite it, and, when shown, the history panel floating over
// the top. The sentence under the playback position is the linked one, else the selected sentence.
// Canvas and panel are rebuilt for every lesson; selecting a sentence scrolls the canvas to it.
#include "records/chunk.h"
#include "transcript/transcript_host.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QSplitter;

namespace pelmor {

class LessonModel;
class LinkCanvas;
class LinkOverlay;
class LinkedTranscriptView;

class LessonWorkspace : public QWidget {
    Q_OBJECT
public:
    struct Host {
        std::function<std::optional<TranscriptReveal>()> reveal;
        // Makes a new reveal request for the sentence (the window's coordinator).
        std::function<void(const Chunk&)> select;
        std::function<QSet<QString>()> vocabularyWords;
        std::function<QWidget*(const TranscriptWordRequest&, QWidget* parent)> wordPopover;
        // The canvas area of the open lesson; it reports its scene through setScene().
        std::function<QWidget*(QWidget* parent)> makeCanvas;
        // Lets the last lesson's canvas area go, out of sight already (deleted at once when not given).
        std::function<void(QWidget* canvas)> dropCanvas;
        // The history panel (null: none); it closes itself through setShowHistory(false).
        std::function<QWidget*(QWidget* parent)> makeHistory;
        // Whether the window's coordinator is busy with a lesson operation.
        std::function<bool()> busy;
    };

    LessonWorkspace(LessonModel& model, Host host, QWidget* parent = nullptr);

    bool showTranscript() const { return showTranscript_; }
    void setShowTranscript(bool on);
    bool showHistory() const { return showHistory_; }
    void setShowHistory(bool on);

    // The canvas reports its scene (replacing any earlier one); a pending reveal is retried.
    void setScene(LinkCanvas* scene);
    LinkCanvas* scene() const { return scene_; }
    // The window's reveal request or vocabulary changed.
    void revealChanged();
    void vocabularyChanged();
    // Scrolls the canvas to the point citing the selected sentence, on the next event-loop turn, if the
    // request still stands then.
    void revealSelectedPoint();
    // The canvas asks for the sentences behind a card or one of its points.
    void sourceRequested(const QUuid& cardID, const std::optional<QUuid>& pointID);

    // The sentence the pane marks and the curves start from.
    std::optional<QUuid> linkedChunkID() const;

    LinkedTranscriptView* transcript() const;
    QWidget* canvasArea() const { return canvas_; }
    QWidget* transcriptPane() const { return pane_; }
    QLabel* noRecordingNote() const { return noRecording_; }
    LinkOverlay* overlay() const { return overlay_; }
    QWidget* historyPanel() const { return history_; }
    QSplitter* splitter() const { return split_; }

Q_SIGNALS:
    void showTranscriptChanged(bool on);
    void showHistoryChanged(bool on);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void syncLesson();
    void buildTranscript();
    void syncActive();
    void syncNote();
    void syncHistory();
    void placeLayers();
    QString openFolder() const;
    void revealWhenLaidOut(const TranscriptReveal& kept, const Chunk& sentence, const QPointer<LinkCanvas>& scene);

    LessonModel& model_;
    Host host_;
    bool showTranscript_ = true;
    bool showHistory_ = false;
    std::optional<QString> lessonFolder_;
    QPointer<LinkCanvas> scene_;

    QSplitter* split_ = nullptr;
    QPointer<QWidget> canvas_;
    QWidget* pane_ = nullptr;
    QLabel* noRecording_ = nullptr;
    QPointer<LinkedTranscriptView> transcript_;
    LinkOverlay* overlay_ = nullptr;
    QPointer<QWidget> history_;
};

} // namespace pelmor
