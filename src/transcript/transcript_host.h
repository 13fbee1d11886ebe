#pragma once
// What the transcript panel needs of its window besides the lesson model: the window's pending reveal
// request, the vocabulary of its library, closing the pane, and the content of the word popover. The
// window's coordinator supplies these and tells the panel when the reveal or the vocabulary changes.
#include "records/chunk.h"

#include <QSet>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

class QWidget;

namespace pelmor {

struct TranscriptReveal {
    QUuid token;    // new for every request, so a repeated request still counts
    QString folder; // the lesson the request is for
    QUuid chunkID;
    bool operator==(const TranscriptReveal&) const = default;
};

// One clicked word: what the word popover shows and where its lookups are filed.
struct TranscriptWordRequest {
    QString word;
    Chunk chunk;
    QString lesson; // the open lesson's folder name
};

struct TranscriptHost {
    std::function<std::optional<TranscriptReveal>()> reveal;
    std::function<QSet<QString>()> vocabularyWords;
    std::function<void()> closePanel; // absent: the panel offers no close button
    // The popover's content for a clicked word, or null for the plain fallback.
    std::function<QWidget*(const TranscriptWordRequest&, QWidget* parent)> wordPopover;
};

} // namespace pelmor
