#pragma once
// "transcript.md": the lesson's sentences as Markdown, each under its start time, with its translation.
//
// TranscriptMarkdown follows the transcript sentence by sentence, keeping of each only what the file
// shows, in blocks that are never changed once a snapshot shares them (a change copies its block
// first). A snapshot therefore costs a few dozen pointers, not the sentences, on the thread that
// follows the transcript, and the text of several megabytes is built from it on the lesson writer.
// One TranscriptMarkdown is used by one thread; a snapshot may go to any thread.
#include "chunk.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <memory>
#include <vector>

namespace pelmor {

class TranscriptMarkdown {
public:
    // What the file shows of one sentence.
    struct Line {
        double startSec = 0;
        QString en;
        QString zh;
    };
    using Block = std::vector<Line>;

    // The file as it stood at one moment.
    class Snapshot {
    public:
        Snapshot() = default;
        // The file's bytes. The title is one line: its line breaks become spaces.
        QByteArray text() const;

    private:
        friend class TranscriptMarkdown;
        QString title_;
        std::vector<std::shared_ptr<const Block>> blocks_;
    };

    TranscriptMarkdown() = default;
    explicit TranscriptMarkdown(const std::vector<Chunk>& chunks);

    std::size_t size() const { return size_; }
    void append(const Chunk& chunk);
    // The translation of the sentence at `index` (< size()).
    void setTranslation(std::size_t index, const QString& zh);
    // From here on the blocks are shared: the next change of one copies it.
    Snapshot snapshot(const QString& title);

private:
    struct Slot {
        std::shared_ptr<Block> block;
        bool shared = false; // a snapshot holds it: copied before it changes
    };
    Block& writable(Slot& slot);

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

} // namespace pelmor
