/*
 * Turns transcript sentences and their word timings into JSON and back, and supplies their hashes
 * and bounds check. A sentence stored without an id gets one computed from its start time and
 * English text, so reading the same line again gives the same id.
 */
#include "chunk.h"

#include "codec.h"
#include "ids.h"
#include "migration.h"
#include "numbers.h"

#include <QHash>

namespace pelmor {

JValue TranscriptWordTiming::toJson() const {
    JValue o = JValue::object();
    o.set("text", text).set("startSec", startSec).set("endSec", endSec);
    return o;
}

TranscriptWordTiming TranscriptWordTiming::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    return {r.string("text"), r.number("startSec"), r.number("endSec")};
}

JValue Chunk::toJson() const {
    JValue o = JValue::object();
    o.set("id", uuidText(id)).set("startSec", startSec).set("endSec", endSec).set("en", en).set("zh", zh);
    // An empty list is still written as an array; only an absent one leaves the key out.
    if (wordTimings) o.set("wordTimings", jsonArray(*wordTimings, [](const auto& w) { return w.toJson(); }));
    return o;
}

Chunk Chunk::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    Chunk c;
    // startSec and en are read before the id because a derived id is computed from them.
    c.startSec = r.number("startSec");
    c.en = r.string("en");
    c.id = r.has("id") ? r.uuid("id") : Migration::derivedChunkID(c.startSec, c.en);
    c.endSec = r.number("endSec");
    c.zh = r.string("zh");
    c.wordTimings = r.optList("wordTimings", [](const QJsonValue& v) {
        return decodeNested<TranscriptWordTiming>(v, "wordTimings");
    });
    return c;
}

QByteArray encodeTranscriptLine(const Chunk& chunk) {
    return writeJson(chunk.toJson(), {.sortKeys = false, .pretty = false});
}

size_t qHash(const TranscriptWordTiming& w, size_t seed) {
    return qHashMulti(seed, w.text, w.startSec, w.endSec);
}

size_t qHash(const Chunk& c, size_t seed) {
    // Mixing in has_value() lets absent timings hash differently from an empty list, matching
    // operator==.
    size_t h = qHashMulti(seed, c.id, c.startSec, c.endSec, c.en, c.zh, c.wordTimings.has_value());
    if (c.wordTimings)
        for (const auto& w : *c.wordTimings) h = hashMix(h, qHash(w));
    return h;
}

QUuid Migration::derivedChunkID(double startSec, const QString& en) {
    // Changing this text would change the id of each stored sentence that lacks one.
    const QByteArray text = (shortestRepr(startSec) + QLatin1Char('|') + en).toUtf8();
    return uuidFromBytes(sha256(text));
}

bool exceedsBounds(const Chunk& c) {
    // A text exactly at the bound still passes.
    return c.en.size() > record_bounds::text || c.zh.size() > record_bounds::text ||
           (c.wordTimings && qsizetype(c.wordTimings->size()) > record_bounds::wordTimings);
}

} // namespace pelmor
