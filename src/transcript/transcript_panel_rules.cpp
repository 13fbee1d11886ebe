/*
 * Holds the stateless rules by which transcript texts are searched and times are written. A search
 * turns the trimmed query into a key once, brings both texts of a sentence into the same form and
 * looks for the key as a plain substring. The ids found then pick the visible sentences in their
 * order. An absent id set means no filter, while an empty one means that nothing matched.
 */
#include "transcript/transcript_panel_rules.h"

#include "records/numbers.h"
#include "records/text.h"

#include <cmath>
#include <cstdint>

namespace pelmor::TranscriptPanel {

namespace {

// ASCII, CJK symbols and ideographs, and full-width forms have no decomposition and no marks, so
// case folding alone is their search key (most transcript text is one or the other).
bool foldsAlone(const QString& s) {
    // One character outside these ranges sends the whole text down the longer path: the é in
    // "café" is U+00E9, which lies in none of them.
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if (u < 0x80 || (u >= 0x3000 && u <= 0x9FFF) || (u >= 0xFF00 && u <= 0xFFEF)) continue;
        return false;
    }
    return true;
}

bool isMark(char32_t c) {
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing: return true;
    default: return false;
    }
}

// Walks by code point, so a mark stored as a surrogate pair is judged by its real category and
// removed whole. A lone surrogate is no mark and is kept.
QString withoutMarks(const QString& s) {
    QString out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size();) {
        char32_t c = s.at(i).unicode();
        qsizetype n = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(s.at(i), s.at(i + 1));
            n = 2;
        }
        if (!isMark(c)) out.append(QStringView(s).mid(i, n));
        i += n;
    }
    return out;
}

} // namespace

// Decomposing splits é into e and a combining accent, which the last step removes, so "Café"
// becomes "cafe". The query and the texts must both pass through here, or equal words would not
// match.
QString searchKey(const QString& text) {
    if (foldsAlone(text)) return text.toCaseFolded();
    // Folding can decompose again (İ folds to i with a combining dot), so marks go after it.
    return withoutMarks(toNfd(toNfd(text).toCaseFolded()));
}

// The text is folded on every call but `key` is taken as it is: an unfolded key such as "Cafe"
// would find nothing, since the folded text has no capitals.
bool containsKey(const QString& text, const QString& key) {
    if (key.isEmpty()) return true;
    if (text.isEmpty()) return false;
    return searchKey(text).contains(key);
}

std::optional<QSet<QUuid>> filteredIDs(const QString& query, std::span<const Chunk> chunks) {
    const QString trimmed = trimWhitespace(query);
    if (trimmed.isEmpty()) return std::nullopt;
    const QString key = searchKey(trimmed);
    QSet<QUuid> ids;
    for (const Chunk& c : chunks)
        if (containsKey(c.en, key) || containsKey(c.zh, key)) ids.insert(c.id);
    return ids;
}

std::vector<Chunk> visibleChunks(std::span<const Chunk> chunks, const std::optional<QSet<QUuid>>& filter) {
    if (!filter) return {chunks.begin(), chunks.end()};
    std::vector<Chunk> out;
    for (const Chunk& c : chunks)
        if (filter->contains(c.id)) out.push_back(c);
    return out;
}

// The scan for a break ends at the first sentence that fits, so `chunks` must be in order of start
// time. With sentences at 10 s and 20 s, a break at 10.005 s goes to the first (9.995 <= 10) and
// one at 12 s to the second. Several breaks may collect under one sentence.
QHash<QUuid, QList<double>> breaksByChunk(std::span<const SessionEvent> events, std::span<const Chunk> chunks) {
    QHash<QUuid, QList<double>> out;
    for (const LessonTimeline::Break& b : LessonTimeline::breaks(events))
        for (const Chunk& c : chunks)
            if (b.atSec - 0.01 <= c.startSec) {
                out[c.id].append(b.wallSeconds);
                break;
            }
    return out;
}

// 90 s is written as 1.5 minutes, and 45 s stays 45 seconds.
QString breakText(double seconds) {
    if (!std::isfinite(seconds)) seconds = 0; // never "inf" or "nan" on screen
    if (seconds >= 60) return QString::asprintf("此处暂停 %.1f 分钟", seconds / 60);
    return QString::asprintf("此处暂停 %.0f 秒", seconds <= 0 ? 0.0 : seconds);
}

// 3725.9 s is cut to 3725 and gives "62:05".
QString timestamp(double seconds) {
    const std::int64_t whole = std::isfinite(seconds) ? clampToInt64(seconds, 0, std::int64_t(1) << 62) : 0;
    return QString::asprintf("%02lld:%02lld", (long long)(whole / 60), (long long)(whole % 60));
}

} // namespace pelmor::TranscriptPanel
