#pragma once
// The popover behind a card's or a point's source button: the transcript sentences the card or the
// point was made from, in lesson order, each of which starts the lecture recording from there. Only
// exact links count (sentence ids in the point's spans, or the sentences inside the card's time
// range); an approximate position is never offered as a source.
#include "canvas/canvas_requests.h"
#include "records/canvas_records.h"
#include "records/chunk.h"

#include <QFrame>
#include <QSet>
#include <QUuid>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QToolButton;

namespace pelmor {

class TranscriptListView;

namespace CanvasSourceLinks {

// The key under which a host presents the popover: the point's id, else the card's.
QUuid identity(const CanvasSourceRequest& request);
// The sentences linked to the request: for a card those starting within its range widened by
// 0.01 s, for a point the sentences its spans cite. Empty when the card or point is gone.
QSet<QUuid> chunkIDs(const CanvasSourceRequest& request, const LessonCanvas& canvas, const std::vector<Chunk>& chunks);

} // namespace CanvasSourceLinks

class CanvasSourcePopover : public QFrame {
    Q_OBJECT
public:
    static constexpr int popoverWidth = 460;
    static constexpr int popoverHeight = 430;

    struct Inputs {
        LessonCanvas canvas;
        std::vector<Chunk> chunks;         // the whole transcript; empty when the host has none
        std::optional<QUuid> activeChunkID; // the sentence under the playback position
        bool canPlay = false;
        QString playHint;                   // why playback is not possible now
    };

    // `onPlay` starts continuous playback from a sentence; the host reports its failures.
    CanvasSourcePopover(CanvasSourceRequest request, Inputs inputs, std::function<void(const QUuid&)> onPlay,
                        QWidget* parent = nullptr);

    // The host's inputs changed (playback position, card edits, the transcript): shown afresh.
    void setInputs(Inputs inputs);

    const CanvasSourceRequest& request() const { return request_; }
    // The sentences listed, in transcript order.
    const std::vector<Chunk>& sentences() const { return sentences_; }

    QLabel* titleLabel() const { return title_; }
    QLabel* emptyLabel() const { return empty_; }
    TranscriptListView* list() const { return list_; }
    QToolButton* playMenuButton() const { return playMenu_; }
    QLabel* hintLabel() const { return hint_; }

private:
    void rebuild();
    void fillMenu();
    void refreshPlayability();
    void play(const QUuid& chunkID);

    CanvasSourceRequest request_;
    Inputs inputs_;
    std::function<void(const QUuid&)> onPlay_;
    std::vector<Chunk> sentences_;
    bool menuBuilt_ = false;
    bool menuStale_ = false; // the sentences changed while the menu was open

    QLabel* title_ = nullptr;
    QLabel* empty_ = nullptr;
    TranscriptListView* list_ = nullptr;
    QToolButton* playMenu_ = nullptr;
    QLabel* hint_ = nullptr;
};

} // namespace pelmor
