#pragma once
// A committed transcript sentence and its word timings.
#include "json.h"

#include <QString>
#include <QUuid>
#include <optional>
#include <vector>

namespace pelmor {

struct TranscriptWordTiming {
    QString text;
    double startSec = 0;
    double endSec = 0;

    bool operator==(const TranscriptWordTiming&) const = default;
    JValue toJson() const;
    static TranscriptWordTiming fromJson(const QJsonObject& o);
};

struct Chunk {
    QUuid id;
    double startSec = 0;
    double endSec = 0;
    QString en;
    QString zh;
    std::optional<std::vector<TranscriptWordTiming>> wordTimings; // absent differs from empty

    bool operator==(const Chunk&) const = default;
    // Members in field order: id, startSec, endSec, en, zh, wordTimings.
    JValue toJson() const;
    // A missing or null "id" is derived from startSec and en.
    static Chunk fromJson(const QJsonObject& o);
};

// One compact "transcript.jsonl" line in field order, without the line feed. Throws EncodeError.
QByteArray encodeTranscriptLine(const Chunk& chunk);

size_t qHash(const TranscriptWordTiming& w, size_t seed = 0);
size_t qHash(const Chunk& c, size_t seed = 0);

// A text or the word timings past record_bounds: no recognition writes such a sentence.
bool exceedsBounds(const Chunk& c);

} // namespace pelmor
