#include "insight_ids.h"

#include "records/ids.h"

#include <QCryptographicHash>
#include <QSet>

#include <algorithm>

namespace pelmor::InsightsEngine {

QUuid derivedUUID(const QString& text) {
    return uuidFromBytes(sha256(text.toUtf8()));
}

QUuid todoID(const QUuid& chunkID, const QString& quote) {
    return derivedUUID(QStringLiteral("todo|") + uuidText(chunkID) + QLatin1Char('|') +
                       InsightRecord::normalizedForQuote(quote));
}

QUuid recordID(InsightRecord::Kind kind, const QString& fingerprint) {
    return derivedUUID(QStringLiteral("insight|") + insightKindTexts.text(kind) + QLatin1Char('|') + fingerprint);
}

// Nothing but the ids is compared: each is computed again from the fingerprint and must equal the
// stored one. A missing kind counts as out of date.
bool isCurrent(const InsightRecord::Latest& latest, const QString& fingerprint) {
    using K = InsightRecord::Kind;
    for (K kind : {K::summary, K::quiz, K::todos}) {
        const auto it = latest.find(kind);
        if (it == latest.end() || it->second.id != recordID(kind, fingerprint)) return false;
    }
    return true;
}

QString todoKey(const TodoItem& todo) {
    QString chunk;
    if (!todo.spans.empty() && todo.spans.front().chunkID) chunk = uuidText(*todo.spans.front().chunkID);
    return chunk + QLatin1Char('|') + InsightRecord::normalizedForQuote(todo.quote);
}

std::vector<TodoItem> mergeTodos(const std::vector<TodoItem>& rule, const std::vector<TodoItem>& existing,
                                 const std::vector<TodoItem>& ai) {
    std::vector<TodoItem> kept;
    QSet<QString> seen;
    for (const auto* list : {&rule, &existing, &ai})
        for (const TodoItem& t : *list)
            {
                const QString key = todoKey(t);
                if (seen.contains(key)) continue;
                seen.insert(key);
                kept.push_back(t);
            }
    const auto start = [](const TodoItem& t) { return t.spans.empty() ? 0.0 : t.spans.front().startSec; };
    // A start that is not a number compares as 0, so the order stays strict and weak.
    const auto key = [&](const TodoItem& t) {
        const double s = start(t);
        return s == s ? s : 0.0;
    };
    std::stable_sort(kept.begin(), kept.end(), [&](const TodoItem& a, const TodoItem& b) { return key(a) < key(b); });
    return kept;
}

// The exact text hashed here is part of the stored record ids. Changing a prefix, a separator or
// the order of fields makes isCurrent refuse the records stored so far.
QString fingerprint(const std::vector<Chunk>& chunks, const std::vector<NoteCard>& cards) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const auto line = [&](const QString& text) {
        hash.addData(text.toUtf8());
        hash.addData(QByteArrayView("\n"));
    };
    const QChar bar = QLatin1Char('|');
    for (const Chunk& c : chunks) line(QStringLiteral("c|") + uuidText(c.id) + bar + c.en);
    for (const NoteCard& card : cards) {
        line(QStringLiteral("k|") + uuidText(card.id) + bar + card.titleEn + bar + card.titleZh + bar +
             (card.isRaw ? QStringLiteral("true") : QStringLiteral("false")));
        for (const NotePoint& p : card.points)
            line(QStringLiteral("p|") + uuidText(p.id) + bar + noteSourceTexts.text(p.source) + bar + p.en + bar + p.zh);
    }
    return QString::fromLatin1(hash.result().toHex());
}

// Must cover the same fields as fingerprint, in the same order of sentences, cards and points. The
// four-iterator std::equal also returns false for lists of different length.
bool sameFingerprintContent(const std::vector<Chunk>& chunks, const std::vector<NoteCard>& cards,
                            const std::vector<Chunk>& otherChunks, const std::vector<NoteCard>& otherCards) {
    const auto sameChunk = [](const Chunk& a, const Chunk& b) { return a.id == b.id && a.en == b.en; };
    const auto samePoint = [](const NotePoint& a, const NotePoint& b) {
        return a.id == b.id && a.source == b.source && a.en == b.en && a.zh == b.zh;
    };
    const auto sameCard = [&](const NoteCard& a, const NoteCard& b) {
        return a.id == b.id && a.titleEn == b.titleEn && a.titleZh == b.titleZh && a.isRaw == b.isRaw &&
               std::equal(a.points.begin(), a.points.end(), b.points.begin(), b.points.end(), samePoint);
    };
    return std::equal(chunks.begin(), chunks.end(), otherChunks.begin(), otherChunks.end(), sameChunk) &&
           std::equal(cards.begin(), cards.end(), otherCards.begin(), otherCards.end(), sameCard);
}

} // namespace pelmor::InsightsEngine
