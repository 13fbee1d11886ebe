/*
 * Holds the transcript as blocks of lines and renders it as Markdown from a snapshot. Taking a
 * snapshot copies block pointers, not lines, and marks the blocks as shared; a later append or
 * translation first copies the one block it touches. The snapshot's text therefore stays as it was
 * while the live transcript goes on changing.
 */
#include "transcript_markdown.h"

#include "text.h"

#include <cmath>
#include <cstdio>

namespace pelmor {

namespace {

// Small enough that a change copies little, large enough that a snapshot of the most sentences a
// lesson holds is under a hundred pointers.
constexpr std::size_t kBlockLines = 256;

TranscriptMarkdown::Line lineOf(const Chunk& chunk) { return {chunk.startSec, chunk.en, chunk.zh}; }

} // namespace

TranscriptMarkdown::TranscriptMarkdown(const std::vector<Chunk>& chunks) {
    for (const Chunk& chunk : chunks) append(chunk);
}

// Every change to an existing block has to go through here, or it would show up in snapshots
// already taken.
TranscriptMarkdown::Block& TranscriptMarkdown::writable(Slot& slot) {
    if (slot.shared) {
        slot.block = std::make_shared<Block>(*slot.block);
        slot.shared = false;
    }
    return *slot.block;
}

void TranscriptMarkdown::append(const Chunk& chunk) {
    // A new block starts only when the last is full, which is what lets setTranslation find a line
    // by division.
    if (slots_.empty() || slots_.back().block->size() == kBlockLines) {
        slots_.push_back({std::make_shared<Block>(), false});
        slots_.back().block->reserve(kBlockLines);
    }
    writable(slots_.back()).push_back(lineOf(chunk));
    ++size_;
}

void TranscriptMarkdown::setTranslation(std::size_t index, const QString& zh) {
    writable(slots_[index / kBlockLines])[index % kBlockLines].zh = zh;
}

TranscriptMarkdown::Snapshot TranscriptMarkdown::snapshot(const QString& title) {
    Snapshot out;
    out.title_ = title;
    out.blocks_.reserve(slots_.size());
    for (Slot& slot : slots_) {
        slot.shared = true;
        out.blocks_.push_back(slot.block);
    }
    return out;
}

QByteArray TranscriptMarkdown::Snapshot::text() const {
    // A line break inside the title would end the heading early.
    QByteArray out = "# " + oneLine(title_).toUtf8() + "\n\n";
    for (const auto& block : blocks_) {
        for (const Line& line : *block) {
            // Only a start second inside the 64-bit range has a whole-second stamp.
            const double s = line.startSec;
            if (std::isfinite(s) && s > -9223372036854775808.0 && s < 9223372036854775808.0) {
                // Fractions are cut, not rounded, and minutes run past 59: 3725.9 gives 62:05.
                const auto whole = static_cast<long long>(std::trunc(s));
                char stamp[64];
                std::snprintf(stamp, sizeof stamp, "**[%02lld:%02lld]** ", whole / 60, whole % 60);
                out += stamp;
            } else {
                out += "**[--:--]** ";
            }
            out += line.en.toUtf8() + "\n\n";
            if (!line.zh.isEmpty()) out += "> " + line.zh.toUtf8() + "\n\n";
        }
    }
    return out;
}

} // namespace pelmor
