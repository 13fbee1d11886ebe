#pragma once
// A self-contained list of transcript sentences: time, English with clickable words, Chinese line,
// the recogniser's unfinished text, and following of the newest line that the user's scrolling pauses
// (with a "回到最新 ↓" bar to come back). It is given everything it shows and reports clicks through
// callbacks; the canvas source popover embeds it with a filter of the sentences behind a card.
#include "records/chunk.h"
#include "transcript/scroll_follow.h"

#include <QSet>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QMenu;
class QPushButton;

namespace pelmor {

class ScrollFollowAdapter;
class TranscriptRowsView;

class TranscriptListView : public QWidget {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void(const Chunk&)> onTapChunk;
        std::function<void(const QString& word, const Chunk&)> onTapWord; // by default nothing
        std::function<void(const Chunk&)> onContextMenu;
    };

    // `clock` times the user's scrolling (seconds, monotonic); tests pass their own.
    explicit TranscriptListView(Callbacks callbacks, QWidget* parent = nullptr, std::function<double()> clock = {});

    // The inputs, set by the embedding view on every update; each setter updates only what changed.
    void setChunks(std::vector<Chunk> chunks);
    void setActiveChunkID(const std::optional<QUuid>& id);
    void setQuestionIDs(const QSet<QUuid>& ids);
    void setFollowLatest(bool on);
    void setFilter(const std::optional<QSet<QUuid>>& filter);
    void setPartial(const QString& text);
    void setFontSize(double size);

    const std::vector<Chunk>& chunks() const { return chunks_; }
    std::vector<Chunk> visibleChunks() const;
    bool followLatest() const { return followLatest_; }
    bool pausedFollowing() const { return follow_.paused(); }

    TranscriptRowsView* rows() const { return rows_; }
    QPushButton* resumeButton() const { return resume_; }
    ScrollFollowAdapter* scrollFollow() const { return adapter_; }
    // The row's context menu (one item, "这句的操作").
    QMenu* contextMenuFor(const QUuid& chunkID, QWidget* parent);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void sync();
    void apply(const std::optional<ScrollRequest>& request);
    std::optional<Chunk> chunk(const QUuid& id) const;

    Callbacks callbacks_;
    std::vector<Chunk> chunks_;
    std::optional<QSet<QUuid>> filter_;
    QSet<QUuid> questions_;
    QString partial_;
    bool followLatest_ = false;
    bool appeared_ = false;
    ListFollow follow_;

    TranscriptRowsView* rows_ = nullptr;
    ScrollFollowAdapter* adapter_ = nullptr;
    QWidget* resumeBar_ = nullptr;
    QPushButton* resume_ = nullptr;
};

} // namespace pelmor
