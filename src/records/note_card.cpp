/*
 * Converts cards, points and audio spans to and from JSON, hashes them, and runs the copy-on-write
 * list that holds a card's points. Reading a point takes two steps: the wire form records what is
 * present, then the constructor fills the gaps with a default source that depends on the card.
 * Writing has two routes that must produce the same members, the toJson() values and a direct
 * writer for the compact sorted form. Copies of a card share one counted list until edit() is
 * called on one of them.
 */
#include "note_card.h"

#include "codec.h"
#include "ids.h"

#include <QHash>

#include <algorithm>
#include <memory>

namespace pelmor {

// The same table writes and decodes these texts, so changing one changes the stored format.
const EnumTexts<NoteSource, 3> noteSourceTexts{{{
    {NoteSource::teacher, "teacher"}, {NoteSource::ai, "ai"}, {NoteSource::mine, "mine"}}}};
const EnumTexts<AudioSpan::Precision, 2> precisionTexts{{{
    {AudioSpan::Precision::sentence, "sentence"}, {AudioSpan::Precision::cardRange, "cardRange"}}}};

namespace {
std::optional<QDateTime> optDateValue(const std::optional<QDateTime>& d) { return d; }

// The points of a card as writeJson writes their toJson() compact with sorted keys, made without a value
// for each: the raw card of a day of sentences is tens of thousands of points, megabytes of one line.
void writePointsCompactSorted(JsonOut& out, const std::vector<NotePoint>& points) {
    out.put('[');
    bool first = true;
    for (const NotePoint& p : points) {
        if (!first) out.put(',');
        first = false;
        // The member names are written out in sorted order ("edited" before "en", since d sorts
        // before n). A member added to NotePoint::toJson() or AudioSpan::toJson() must also be
        // added here at its sorted place, or the two forms differ.
        out.raw("{\"edited\":");
        out.boolean(p.edited);
        out.raw(",\"en\":");
        out.string(p.en);
        out.raw(",\"id\":");
        out.uuid(p.id);
        out.raw(",\"isKey\":");
        out.boolean(p.isKey);
        out.raw(",\"source\":");
        noteSourceTexts.write(out, p.source);
        out.raw(",\"spans\":[");
        bool firstSpan = true;
        for (const AudioSpan& s : p.spans) {
            if (!firstSpan) out.put(',');
            firstSpan = false;
            out.put('{');
            // "chunkID" sorts first and may be absent, so it brings its own trailing comma;
            // "endSec" follows in either case.
            if (s.chunkID) {
                out.raw("\"chunkID\":");
                out.uuid(*s.chunkID);
                out.put(',');
            }
            out.raw("\"endSec\":");
            out.number(s.endSec);
            out.raw(",\"precision\":");
            precisionTexts.write(out, s.precision);
            out.raw(",\"startSec\":");
            out.number(s.startSec);
            out.put('}');
        }
        out.raw("],\"zh\":");
        out.string(p.zh);
        out.put('}');
    }
    out.put(']');
}
} // namespace

JValue AudioSpan::toJson() const {
    JValue o = JValue::object(4);
    o.set("startSec", startSec).set("endSec", endSec);
    // An absent chunk is left out rather than written as null, just as the compact writer does.
    if (chunkID) o.set("chunkID", *chunkID);
    o.set("precision", precisionTexts.value(precision));
    return o;
}

AudioSpan AudioSpan::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    AudioSpan s;
    s.startSec = r.number("startSec");
    s.endSec = r.number("endSec");
    s.chunkID = r.optUuid("chunkID");
    // A span without this member keeps the field's default, sentence.
    if (r.has("precision")) s.precision = precisionTexts.decode(r.raw("precision"), "precision");
    return s;
}

NotePoint::Wire NotePoint::Wire::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    Wire w;
    w.id = r.optUuid("id");
    w.en = r.string("en");
    w.zh = r.string("zh");
    w.isKey = r.boolean("isKey");
    // Absence is kept as such instead of being defaulted here, because the right source depends on
    // the card's isRaw, which the point's own object does not hold.
    if (r.has("source")) w.source = noteSourceTexts.decode(r.raw("source"), "source");
    w.spans = r.optList("spans", [](const QJsonValue& v) { return decodeNested<AudioSpan>(v, "spans"); });
    w.edited = r.optBoolean("edited");
    return w;
}

// Because an absent id is drawn anew each time, reading the same point twice gives two points that
// do not compare equal.
NotePoint::NotePoint(const Wire& wire, NoteSource defaultSource)
    : id(wire.id ? *wire.id : newUuid()), en(wire.en), zh(wire.zh), isKey(wire.isKey),
      source(wire.source.value_or(defaultSource)), spans(wire.spans.value_or(std::vector<AudioSpan>{})),
      edited(wire.edited.value_or(false)) {}

JValue NotePoint::toJson() const {
    JValue o = JValue::object(7);
    o.set("id", id).set("en", en).set("zh", zh).set("isKey", isKey)
        .set("source", noteSourceTexts.value(source))
        .set("spans", jsonArray(spans, [](const AudioSpan& s) { return s.toJson(); }))
        .set("edited", edited);
    return o;
}

NotePoints::Shared* NotePoints::make(List points) {
    // The count starts at 1, and that one reference belongs to the caller.
    auto* d = new Shared;
    d->points = std::move(points);
    return d;
}

const NotePoints::List& NotePoints::none() {
    // Gives list() something to refer to when there is no allocation; one constant list serves
    // every card without points.
    static const List none;
    return none;
}

void NotePoints::release() noexcept {
    // The last owner sees every other owner's reads of the points done before it frees them.
    if (d_ && d_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete d_;
    // Null reads as the empty list, so this is all clear() needs; other copies keep their points.
    d_ = nullptr;
}

// Three cases: no list yet gets an empty one, a shared list is copied, and a list with a single
// owner is returned as it is. With two owners, the copy starts at a count of 1 and the old list
// drops to 1.
NotePoints::List& NotePoints::edit() {
    if (!d_) {
        d_ = new Shared;
    } else if (d_->refs.load(std::memory_order_acquire) != 1) {
        // Another copy holds the list: this one takes a list of its own. (Reading one owner, acquired: the
        // other owners' reads ended before they let go.)
        Shared* own = make(d_->points);
        // Let go only after copying: the other owners may release meanwhile, and this reference is
        // what keeps the source alive. If the copy throws, the card still has its old list.
        release();
        d_ = own;
    }
    return d_->points;
}

JValue NoteCard::toJson() const {
    JValue o = JValue::object(13);
    // The points go in as functions that read this card, not as copies, so the card must stay
    // alive and unchanged for as long as the returned value is in use.
    o.set("id", id).set("createdAt", isoDateText(createdAt)).set("startSec", startSec)
        .set("endSec", endSec).set("titleEn", titleEn).set("titleZh", titleZh)
        .set("points", JValue(std::make_shared<const JList>(JList{
                           points.size(), [this](std::size_t i) { return points[i].toJson(); },
                           [this](JsonOut& out) { writePointsCompactSorted(out, points); }})))
        .set("isRaw", isRaw);
    if (x) o.set("x", *x);
    if (y) o.set("y", *y);
    if (deckPageID) o.set("deckPageID", *deckPageID);
    o.set("userEdited", userEdited);
    if (editedAt) o.set("editedAt", isoDateText(*editedAt));
    return o;
}

NoteCard NoteCard::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    NoteCard c;
    // Read ahead of the points, whose default source depends on it: a point without a source
    // becomes teacher in a raw card and ai in any other.
    c.isRaw = r.boolean("isRaw");
    const NoteSource defaultSource = c.isRaw ? NoteSource::teacher : NoteSource::ai;
    for (const QJsonValue& v : r.array("points"))
        c.points.emplace_back(NotePoint::Wire::fromJson(jsonval::object(v, "points")), defaultSource);
    c.id = r.uuid("id");
    c.createdAt = r.date("createdAt");
    c.startSec = r.number("startSec");
    c.endSec = r.number("endSec");
    c.titleEn = r.string("titleEn");
    c.titleZh = r.string("titleZh");
    c.x = r.optNumber("x");
    c.y = r.optNumber("y");
    c.deckPageID = r.optUuid("deckPageID");
    c.userEdited = r.optBoolean("userEdited").value_or(false);
    c.editedAt = optDateValue(r.optDate("editedAt"));
    return c;
}

std::vector<AudioSpan> NoteCard::allSpans() const {
    std::vector<AudioSpan> out;
    // In a const method the loop takes the const begin(), so reading does not detach a shared
    // list.
    for (const NotePoint& p : points) out.insert(out.end(), p.spans.begin(), p.spans.end());
    return out;
}

size_t qHash(const AudioSpan& s, size_t seed) {
    // Presence is hashed beside the value, so that an absent chunk and a null id give different
    // input.
    return qHashMulti(seed, s.startSec, s.endSec, s.chunkID.has_value(), s.chunkID.value_or(QUuid()),
                      int(s.precision));
}

size_t qHash(const NotePoint& p, size_t seed) {
    size_t h = qHashMulti(seed, p.id, p.en, p.zh, p.isKey, int(p.source), p.edited);
    for (const AudioSpan& s : p.spans) h = hashMix(h, qHash(s));
    return h;
}

size_t qHash(const NoteCard& c, size_t seed) {
    // As with the chunk, x absent and x = 0 are told apart by has_value(). A field added to the
    // card may be hashed only if operator== compares it too.
    size_t h = qHashMulti(seed, c.id, c.createdAt, c.startSec, c.endSec, c.titleEn, c.titleZh, c.isRaw,
                          c.x.has_value(), c.x.value_or(0), c.y.has_value(), c.y.value_or(0),
                          c.deckPageID.value_or(QUuid()), c.userEdited, c.editedAt.has_value(),
                          c.editedAt.value_or(QDateTime()));
    // Hashed by content, not by the shared pointer: two lists built separately can be equal and
    // must then hash alike.
    for (const NotePoint& p : c.points) h = hashMix(h, qHash(p));
    return h;
}

bool exceedsBounds(const NoteCard& c) {
    // The length counts UTF-16 units, and a text of exactly the limit still passes.
    const auto over = [](const QString& t) { return t.size() > record_bounds::text; };
    if (over(c.titleEn) || over(c.titleZh)) return true;
    return std::any_of(c.points.begin(), c.points.end(), [&](const NotePoint& p) { return over(p.en) || over(p.zh); });
}

} // namespace pelmor
