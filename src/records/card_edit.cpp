#include "card_edit.h"

#include "codec.h"
#include "ids.h"

#include <QSet>
#include <algorithm>

namespace pelmor {

const EnumTexts<CardEdit::Kind, 7> cardEditKindTexts{{{
    {CardEdit::Kind::editTitle, "editTitle"},
    {CardEdit::Kind::editPoint, "editPoint"},
    {CardEdit::Kind::addNote, "addNote"},
    {CardEdit::Kind::deletePoint, "deletePoint"},
    {CardEdit::Kind::mergePoints, "mergePoints"},
    {CardEdit::Kind::reorganize, "reorganize"},
    {CardEdit::Kind::undo, "undo"},
}}};

JValue CardEdit::toJson() const {
    JValue o = JValue::object();
    o.set("id", uuidText(id)).set("at", isoDateText(at)).set("cardID", uuidText(cardID))
        .set("kind", cardEditKindTexts.text(kind)).set("before", before.toJson()).set("after", after.toJson());
    return o;
}

CardEdit CardEdit::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    return {r.uuid("id"),
            r.date("at"),
            r.uuid("cardID"),
            cardEditKindTexts.decode(r.raw("kind"), "kind"),
            decodeNested<NoteCard>(r.raw("before"), "before"),
            decodeNested<NoteCard>(r.raw("after"), "after")};
}

namespace CardEdits {

CommitCheck commitCheck(const std::vector<NoteCard>& cards, const CardEdit& edit) {
    for (const NoteCard& card : cards)
        if (card.id == edit.cardID) return card == edit.before ? CommitCheck::ok : CommitCheck::stale;
    return CommitCheck::cardGone;
}

namespace {
void walk(std::vector<std::size_t>& stack, const CardEdit& edit, std::size_t index) {
    if (edit.kind != CardEdit::Kind::undo)
        stack.push_back(index);
    else if (!stack.empty())
        stack.pop_back();
}

// The fields an undo never restores: where the card sits and which deck page it belongs to.
NoteCard withoutPlacement(NoteCard card) {
    card.x.reset();
    card.y.reset();
    card.deckPageID.reset();
    return card;
}
} // namespace

QHash<QUuid, std::vector<std::size_t>> undoStacks(const std::vector<CardEdit>& edits) {
    QHash<QUuid, std::vector<std::size_t>> stacks;
    for (std::size_t i = 0; i < edits.size(); ++i) walk(stacks[edits[i].cardID], edits[i], i);
    stacks.removeIf([](const auto& entry) { return entry.value().empty(); });
    return stacks;
}

std::vector<std::size_t> undoStack(const std::vector<CardEdit>& edits, const QUuid& cardID) {
    std::vector<std::size_t> stack;
    for (std::size_t i = 0; i < edits.size(); ++i)
        if (edits[i].cardID == cardID) walk(stack, edits[i], i);
    return stack;
}

const CardEdit* undoTop(const std::vector<CardEdit>& edits, const QUuid& cardID) {
    const auto stack = undoStack(edits, cardID);
    return stack.empty() ? nullptr : &edits[stack.back()];
}

std::optional<NoteCard> revertedCard(const CardEdit& top, const NoteCard& current) {
    // Translations that arrived after `top`: same point at the same place, empty and untouched in
    // top.after, filled now. Should anything else about such a point differ, the comparison below
    // refuses the undo anyway, so it is not checked here.
    NoteCard expected = top.after;
    QHash<QUuid, QString> lateZh;
    if (current.points.size() == expected.points.size()) {
        for (std::size_t i = 0; i < current.points.size(); ++i) {
            const NotePoint& now = current.points[i];
            NotePoint& then = expected.points[i];
            if (now.id != then.id || !then.zh.isEmpty() || then.edited || now.zh.isEmpty()) continue;
            if (!lateZh.contains(now.id)) lateZh.insert(now.id, now.zh);
            then.zh = now.zh;
        }
    }
    // Placement is compared out of both sides rather than copied over, so that no position value
    // (even one that does not compare equal to itself) can block the undo.
    if (!(withoutPlacement(expected) == withoutPlacement(current))) return std::nullopt;

    NoteCard reverted = top.before;
    reverted.x = current.x;
    reverted.y = current.y;
    reverted.deckPageID = current.deckPageID;
    for (NotePoint& point : reverted.points) {
        if (!point.zh.isEmpty() || point.edited) continue;
        if (auto it = lateZh.constFind(point.id); it != lateZh.cend()) point.zh = *it;
    }
    return reverted;
}

std::optional<CardEdit> undoEdit(const NoteCard& current, const std::vector<CardEdit>& history, const QUuid& id,
                                 const QDateTime& at) {
    const CardEdit* top = undoTop(history, current.id);
    if (!top) return std::nullopt;
    auto after = revertedCard(*top, current);
    if (!after) return std::nullopt;
    return CardEdit{id, at, current.id, CardEdit::Kind::undo, current, std::move(*after)};
}

std::optional<CardEdit> undoEdit(const NoteCard& current, const std::vector<CardEdit>& history) {
    return undoEdit(current, history, newUuid(), QDateTime::currentDateTimeUtc());
}

std::optional<std::vector<std::size_t>> lasting(const std::vector<CardEdit>& edits, std::size_t from, qint64 budget,
                                                qint64 olderBudget,
                                                const std::function<qint64(std::size_t)>& lineBytes) {
    from = std::min(from, edits.size());
    qint64 total = 0;
    for (std::size_t i = from; i < edits.size(); ++i) total += lineBytes(i);
    if (total > budget) return std::nullopt;

    // Keeping the top of a card's stack at `from`, however deep, leaves each undo after it taking back
    // what it took back before: one that reached below what is kept finds the card's stack empty and
    // takes back nothing, as the kept records then hold nothing older of that card.
    QHash<QUuid, std::vector<std::size_t>> stacks;
    for (std::size_t i = 0; i < from; ++i) walk(stacks[edits[i].cardID], edits[i], i);
    // A card's newest save still standing at the end, when it lies before `from`, is kept first, with the
    // entries above it that undos from `from` on take back, as far as they fit at all: each card's last
    // save stays undoable whatever the older budget, which its line alone may pass (a card of a day of
    // sentences).
    QHash<QUuid, std::vector<std::size_t>> standing = stacks;
    for (std::size_t i = from; i < edits.size(); ++i) walk(standing[edits[i].cardID], edits[i], i);
    std::vector<std::size_t> order, deeper;
    for (auto it = stacks.cbegin(); it != stacks.cend(); ++it) {
        const std::vector<std::size_t>& end = standing.value(it.key());
        const std::size_t newest = !end.empty() && end.back() < from ? end.back() : from;
        for (std::size_t i : it.value()) (i >= newest ? order : deeper).push_back(i);
    }
    std::sort(order.begin(), order.end(), std::greater<>());
    std::sort(deeper.begin(), deeper.end(), std::greater<>());
    const std::size_t lastSaves = order.size();
    order.insert(order.end(), deeper.begin(), deeper.end());

    std::vector<std::size_t> kept;
    qint64 older = 0;
    QSet<QUuid> full; // cards whose next older entry did not fit: none older is kept either
    for (std::size_t n = 0; n < order.size(); ++n) {
        const std::size_t i = order[n];
        const QUuid& card = edits[i].cardID;
        if (full.contains(card)) continue;
        const qint64 bytes = lineBytes(i);
        if (total + bytes > budget || (n >= lastSaves && older + bytes > olderBudget)) {
            full.insert(card);
            continue;
        }
        total += bytes;
        older += bytes;
        kept.push_back(i);
    }
    std::sort(kept.begin(), kept.end());
    for (std::size_t i = from; i < edits.size(); ++i) kept.push_back(i);
    return kept;
}

namespace {

bool byEditor(CardEdit::Kind kind) { return kind != CardEdit::Kind::reorganize; }

// The position of the point with `id`, when exactly one point of the list has it.
std::optional<std::size_t> onlyPoint(const NotePoints& points, const QUuid& id) {
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i].id != id) continue;
        if (at) return std::nullopt;
        at = i;
    }
    return at;
}

// `ours` laid on `theirs`, both made from `base`: every field and point `ours` changed, where `theirs`
// left it as `base` had it. None when `theirs` changed it too.
std::optional<NoteCard> merged(const NoteCard& base, const NoteCard& ours, NoteCard theirs) {
    const auto take = [&](auto NoteCard::*field) {
        if (ours.*field == base.*field) return true;
        if (!(theirs.*field == base.*field)) return false;
        theirs.*field = ours.*field;
        return true;
    };
    if (!take(&NoteCard::id) || !take(&NoteCard::createdAt) || !take(&NoteCard::startSec) || !take(&NoteCard::endSec) ||
        !take(&NoteCard::titleEn) || !take(&NoteCard::titleZh) || !take(&NoteCard::isRaw) || !take(&NoteCard::x) ||
        !take(&NoteCard::y) || !take(&NoteCard::deckPageID))
        return std::nullopt;
    // The stamp of the newest save.
    theirs.userEdited = ours.userEdited;
    theirs.editedAt = ours.editedAt;

    std::vector<NotePoint>& points = theirs.points.edit();
    const auto find = [&](const QUuid& id) -> std::optional<std::size_t> { return onlyPoint(theirs.points, id); };
    for (const NotePoint& was : base.points) {
        if (!onlyPoint(base.points, was.id)) return std::nullopt;
        const auto kept = onlyPoint(ours.points, was.id);
        if (kept && ours.points[*kept] == was) continue;
        const auto there = find(was.id);
        if (!there || !(points[*there] == was)) return std::nullopt;
        if (kept) points[*there] = ours.points[*kept];
        else points.erase(points.begin() + std::ptrdiff_t(*there));
    }
    for (std::size_t i = 0; i < ours.points.size(); ++i) {
        const NotePoint& added = ours.points[i];
        if (onlyPoint(base.points, added.id)) continue;
        if (find(added.id)) return std::nullopt;
        // A point added last goes last; any other after the point before it, where that one is.
        std::size_t at = i == 0 ? 0 : points.size();
        if (i > 0 && i + 1 < ours.points.size())
            if (const auto before = find(ours.points[i - 1].id)) at = *before + 1;
        points.insert(points.begin() + std::ptrdiff_t(at), added);
    }
    return theirs;
}

} // namespace

std::optional<CardEdit> rebased(const CardEdit& edit, const NoteCard& current, const std::vector<CardEdit>& history) {
    if (!byEditor(edit.kind) || edit.kind == CardEdit::Kind::undo) return std::nullopt;
    // The user's own saves of the card since the state the edit was made from.
    std::optional<std::size_t> since;
    for (std::size_t i = history.size(); i-- > 0;) {
        const CardEdit& r = history[i];
        if (r.cardID != edit.cardID) continue;
        if (!byEditor(r.kind)) return std::nullopt;
        if (r.before == edit.before) {
            since = i;
            break;
        }
    }
    if (!since) return std::nullopt;
    std::optional<NoteCard> after = merged(edit.before, edit.after, current);
    if (!after || *after == current) return std::nullopt;
    return CardEdit{edit.id, edit.at, edit.cardID, edit.kind, current, std::move(*after)};
}

namespace {
// A text's bytes in a JSON string: UTF-8, with the escapes of quotes, backslashes and control characters.
// A loop of arithmetic over the UTF-16 units: the card of a day of sentences has millions of them.
qint64 jsonTextBytes(const QString& text) {
    qint64 bytes = text.size();
    const char16_t* units = reinterpret_cast<const char16_t*>(text.utf16());
    for (const char16_t* end = units + text.size(); units != end; ++units) {
        const char16_t u = *units;
        if (u < 0x80) {
            if (u < 0x20) bytes += 5;
            else if (u == u'"' || u == u'\\') bytes += 1;
        } else {
            // Two bytes below 0x800, three above; a surrogate half is two (a pair is four).
            bytes += 1 + (u >= 0x800 && (u < 0xD800 || u > 0xDFFF));
        }
    }
    return bytes;
}
} // namespace

// The keys and punctuation of a point, a span and a card, with the ids and numbers they hold.
constexpr qint64 perPoint = 120, perSpan = 110, perCard = 190, perLine = 170;

qint64 approximateLineBytes(const NoteCard& card) {
    qint64 bytes = perCard + jsonTextBytes(card.titleEn) + jsonTextBytes(card.titleZh);
    for (const NotePoint& point : card.points)
        bytes += perPoint + jsonTextBytes(point.en) + jsonTextBytes(point.zh) + perSpan * qint64(point.spans.size());
    return 2 * bytes + perLine;
}

bool linePasses(const NoteCard& card, qint64 bytes) {
    // A text takes one to six bytes a UTF-16 unit: the lengths alone settle all but the cards near the
    // mark, without a pass over every character (milliseconds for the card of a day of sentences).
    qint64 units = card.titleEn.size() + card.titleZh.size(), around = perCard;
    for (const NotePoint& point : card.points) {
        units += point.en.size() + point.zh.size();
        around += perPoint + perSpan * qint64(point.spans.size());
    }
    if (2 * (around + units) + perLine > bytes) return true;
    if (2 * (around + 6 * units) + perLine <= bytes) return false;
    return approximateLineBytes(card) > bytes;
}

} // namespace CardEdits

bool exceedsBounds(const CardEdit& edit) { return exceedsBounds(edit.before) || exceedsBounds(edit.after); }

} // namespace pelmor
