/*
 * Turns the canvas snapshot and its deck into JSON and back, and measures a canvas against
 * record_bounds. Reading goes through LessonCanvas::fromJson, which counts the raw arrays before
 * decoding, then builds the cards, drops repeated ids and reads the deck if there is one. Both
 * pastBounds overloads feed countsPastBounds, so a stored snapshot and a canvas in memory meet the
 * same limits and get the same wording. Text lengths are left to exceedsBounds.
 */
#include "canvas_records.h"

#include <functional>

#include "codec.h"
#include "ids.h"
#include "record_bounds.h"

#include <QHash>
#include <QJsonArray>
#include <QSet>

#include <algorithm>
#include <functional>

namespace pelmor {

JValue DeckPage::toJson() const {
    JValue o = JValue::object();
    o.set("id", uuidText(id)).set("index", index);
    // Each coordinate is written on its own; an absent one leaves its key out instead of storing
    // 0.
    if (x) o.set("x", *x);
    if (y) o.set("y", *y);
    return o;
}

DeckPage DeckPage::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    return {r.uuid("id"), r.integer("index"), r.optNumber("x"), r.optNumber("y")};
}

JValue LessonDeck::toJson() const {
    JValue o = JValue::object();
    o.set("fileName", fileName).set("pageCount", pageCount)
        .set("pages", jsonArray(pages, [](const DeckPage& p) { return p.toJson(); }));
    return o;
}

LessonDeck LessonDeck::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    LessonDeck d;
    d.fileName = r.optString("fileName").value_or(QString(defaultFileName));
    d.pageCount = r.integer("pageCount");
    d.pages = r.optList("pages", [](const QJsonValue& v) { return decodeNested<DeckPage>(v, "pages"); })
                  .value_or(std::vector<DeckPage>{});
    return d;
}

LessonCanvas LessonCanvas::fresh(const QString& lessonTitle) {
    LessonCanvas c;
    c.schemaVersion = currentSchemaVersion;
    c.lessonTitle = lessonTitle;
    return c;
}

JValue LessonCanvas::toJson() const {
    JValue o = JValue::object();
    o.set("schemaVersion", schemaVersion).set("lessonTitle", lessonTitle)
        .set("cards", jsonArray(cards, [](const NoteCard& c) { return c.toJson(); }));
    if (deck) o.set("deck", deck->toJson());
    return o;
}

namespace {

// The first of the counts past record_bounds, in words for the user.
std::optional<QString> countsPastBounds(qsizetype cards, const std::function<qsizetype()>& points, qsizetype pages) {
    // A count equal to its limit passes. The order is cards, points, pages, and only the first
    // breach is reported. Points come as a function because counting them walks the cards, which
    // is skipped when there are too many cards already.
    if (cards > record_bounds::cards) return QStringLiteral("%1 张卡，一节课最多 %2 张").arg(cards).arg(record_bounds::cards);
    if (const qsizetype n = points(); n > record_bounds::points)
        return QStringLiteral("%1 个要点，一节课最多 %2 个").arg(n).arg(record_bounds::points);
    if (pages > record_bounds::deckPages) return QStringLiteral("讲义 %1 页，最多 %2 页").arg(pages).arg(record_bounds::deckPages);
    return std::nullopt;
}

} // namespace

std::optional<QString> LessonCanvas::pastBounds(const QJsonObject& json) {
    // A missing member, or one of the wrong type, becomes an empty array and counts as zero; the
    // shape is left to the decoding in fromJson.
    const QJsonArray cards = json.value(QLatin1String("cards")).toArray();
    return countsPastBounds(
        cards.size(),
        [&] {
            qsizetype points = 0;
            for (const QJsonValue& card : cards) points += card.toObject().value(QLatin1String("points")).toArray().size();
            return points;
        },
        json.value(QLatin1String("deck")).toObject().value(QLatin1String("pages")).toArray().size());
}

std::optional<QString> LessonCanvas::pastBounds() const {
    return countsPastBounds(
        qsizetype(cards.size()),
        [&] {
            qsizetype points = 0;
            for (const NoteCard& card : cards) points += qsizetype(card.points.size());
            return points;
        },
        deck ? qsizetype(deck->pages.size()) : 0);
}

LessonCanvas LessonCanvas::fromJson(const QJsonObject& json, std::vector<QUuid>* repeated) {
    if (const auto why = pastBounds(json)) throw PastBoundsError(*why);
    JsonReader r(json);
    LessonCanvas c;
    c.schemaVersion = r.optInteger("schemaVersion").value_or(unversionedSchemaVersion);
    c.lessonTitle = r.string("lessonTitle");
    c.cards = r.list("cards", [](const QJsonValue& v) { return decodeNested<NoteCard>(v, "cards"); });
    QSet<QUuid> seen;
    seen.reserve(qsizetype(c.cards.size()));
    // The earliest card with an id stays and the order is kept: ids A, B, A, A leave A, B and put
    // A in `repeated` twice.
    std::erase_if(c.cards, [&](const NoteCard& card) {
        if (!seen.contains(card.id)) {
            seen.insert(card.id);
            return false;
        }
        if (repeated) repeated->push_back(card.id);
        return true;
    });
    if (auto deck = r.optObject("deck")) c.deck = LessonDeck::fromJson(*deck);
    return c;
}

size_t qHash(const DeckPage& p, size_t seed) {
    // Presence is hashed beside the value, so an absent coordinate and one stored as 0 feed
    // different input.
    return qHashMulti(seed, p.id, p.index, p.x.has_value(), p.x.value_or(0), p.y.has_value(), p.y.value_or(0));
}

size_t qHash(const LessonDeck& d, size_t seed) {
    size_t h = qHashMulti(seed, d.fileName, d.pageCount);
    for (const DeckPage& p : d.pages) h = hashMix(h, qHash(p));
    return h;
}

bool exceedsBounds(const LessonCanvas& canvas) {
    if (canvas.lessonTitle.size() > record_bounds::text) return true;
    // Stops at the first card past its bounds; the number of cards and deck pages isn't tested
    // here.
    return std::any_of(canvas.cards.begin(), canvas.cards.end(), [](const NoteCard& c) { return exceedsBounds(c); });
}

} // namespace pelmor
