// Search filter, visible sentences, pause markers and lesson times.
#include "transcript/transcript_panel_rules.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pelmor {
namespace {

// Each call makes a new random id, so a test has to take ids from the chunks it built. Leaving out
// `zh` gives an untranslated sentence.
Chunk chunk(double start, const QString& en, const QString& zh = {}) {
    Chunk c;
    c.id = QUuid::createUuid();
    c.startSec = start;
    c.endSec = start + 2;
    c.en = en;
    c.zh = zh;
    return c;
}

TEST(TranscriptFilter, QueryIsTrimmedAndComparedWithoutCaseOrAccents) {
    const std::vector<Chunk> chunks = {
        chunk(0, u"The Café opens at noon"_qs, u"咖啡馆中午开门"_qs),
        chunk(3, u"Naïve models fail"_qs),
        chunk(6, u"Résumé writing"_qs, u"简历写作"_qs),
        chunk(9, u"İstanbul trip"_qs),
    };
    // Turns positions in `chunks` into their ids, since the ids differ on every run.
    const auto ids = [&](std::initializer_list<int> which) {
        QSet<QUuid> out;
        for (int i : which) out.insert(chunks[std::size_t(i)].id);
        return out;
    };
    // `nullopt` means that no search is in force, while an empty set means a search that found
    // nothing.
    struct Case {
        QString query;
        std::optional<QSet<QUuid>> expected;
    };
    // Whitespace alone, line breaks and tabs included, counts as no query. The query "e" finds the
    // first three sentences through plain or accented letters, and leaves out "İstanbul trip",
    // which has none.
    const Case cases[] = {
        {u""_qs, std::nullopt},
        {u"   "_qs, std::nullopt},
        {u" \n\t "_qs, std::nullopt},
        {u"  cafe  "_qs, ids({0})},
        {u"CAFÉ"_qs, ids({0})},
        {u"naive"_qs, ids({1})},
        {u"RESUME"_qs, ids({2})},
        {u"istanbul"_qs, ids({3})},
        {u"简历"_qs, ids({2})},
        {u"中午"_qs, ids({0})},
        {u"e"_qs, ids({0, 1, 2})},
        {u"quantum"_qs, QSet<QUuid>{}},
    };
    for (const Case& c : cases) EXPECT_EQ(TranscriptPanel::filteredIDs(c.query, chunks), c.expected) << c.query.toStdString();
}

TEST(TranscriptFilter, UntranslatedSentenceMatchesOnlyByEnglish) {
    const std::vector<Chunk> chunks = {chunk(0, u"entropy"_qs), chunk(1, u"heat"_qs, u"熵"_qs)};
    // The first chunk has an empty `zh`, which must not count as a match for a Chinese query.
    EXPECT_EQ(TranscriptPanel::filteredIDs(u"熵"_qs, chunks), QSet<QUuid>{chunks[1].id});
    EXPECT_EQ(TranscriptPanel::filteredIDs(u"entropy"_qs, chunks), QSet<QUuid>{chunks[0].id});
}

TEST(TranscriptFilter, VisibleChunksKeepLessonOrder) {
    const std::vector<Chunk> chunks = {chunk(0, u"a"_qs), chunk(1, u"b"_qs), chunk(2, u"c"_qs)};
    EXPECT_EQ(TranscriptPanel::visibleChunks(chunks, std::nullopt), chunks);
    // The set has no order and holds an id that no chunk has: the result must follow `chunks` and
    // pass over the stranger.
    const QSet<QUuid> filter{chunks[2].id, QUuid::createUuid(), chunks[0].id};
    EXPECT_EQ(TranscriptPanel::visibleChunks(chunks, filter), (std::vector<Chunk>{chunks[0], chunks[2]}));
    EXPECT_TRUE(TranscriptPanel::visibleChunks(chunks, QSet<QUuid>{}).empty());
}

// `at` is the position in the lesson, which stands still during a pause, so the length of a break
// can only come from `wallSec`. Milliseconds keep fractions of a second.
SessionEvent event(SessionEvent::Kind kind, double at, double wallSec) {
    return {kind, at, QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC).addMSecs(qint64(wallSec * 1000))};
}

TEST(PauseMarkers, StandAboveTheFirstSentenceAfterTheStop) {
    using K = SessionEvent::Kind;
    const std::vector<Chunk> chunks = {chunk(0, u"a"_qs), chunk(10, u"b"_qs), chunk(20, u"c"_qs)};
    struct Case {
        const char* name;
        std::vector<SessionEvent> events;
        // Break lengths in seconds, in the order of the stops. A sentence with no break before it
        // has no entry.
        QHash<QUuid, QList<double>> expected;
    };
    // The first two cases bracket the tolerance: 10.005 still counts as the start at 10, but 10.02
    // is past it, so the marker moves on to the sentence at 20. With two stops the lengths are 105
    // - 100 = 5 and 200 - 110 = 90. After pause and end, the break runs from the end: 140 - 110 =
    // 30, not 40.
    const Case cases[] = {
        {"a stop 0.005 s after a start goes above that sentence",
         {event(K::start, 0, 0), event(K::pause, 10.005, 100), event(K::resume, 10.005, 130)},
         {{chunks[1].id, {30}}}},
        {"a stop 0.02 s after a start goes to the next sentence",
         {event(K::start, 0, 0), event(K::pause, 10.02, 100), event(K::resume, 10.02, 160)},
         {{chunks[2].id, {60}}}},
        {"two stops before one sentence give two markers in order",
         {event(K::start, 0, 0), event(K::pause, 12, 100), event(K::resume, 12, 105), event(K::pause, 15, 110),
          event(K::resume, 15, 200)},
         {{chunks[2].id, {5, 90}}}},
        {"a stop after the last sentence gives none",
         {event(K::start, 0, 0), event(K::pause, 25, 100), event(K::resume, 25, 150)},
         {}},
        {"a stop never followed by a start gives none", {event(K::start, 0, 0), event(K::end, 5, 100)}, {}},
        {"pause, end, resume: one marker from the end",
         {event(K::start, 0, 0), event(K::pause, 5, 100), event(K::end, 5, 110), event(K::resume, 5, 140)},
         {{chunks[1].id, {30}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(TranscriptPanel::breaksByChunk(c.events, chunks), c.expected) << c.name;
}

TEST(PauseMarkers, Texts) {
    const double inf = std::numeric_limits<double>::infinity();
    // The unit is chosen before rounding, so 59.6 reads as 60 seconds and not as 1.0 minutes.
    // Negative zero must not show a minus sign, and values that are not finite read as 0.
    const std::pair<double, const char*> cases[] = {
        {0.4, "此处暂停 0 秒"},         {59.6, "此处暂停 60 秒"},       {60, "此处暂停 1.0 分钟"},
        {90, "此处暂停 1.5 分钟"},      {125, "此处暂停 2.1 分钟"},     {-3, "此处暂停 0 秒"},
        {-0.0, "此处暂停 0 秒"},        {std::nan(""), "此处暂停 0 秒"}, {inf, "此处暂停 0 秒"},
        {-inf, "此处暂停 0 秒"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(TranscriptPanel::breakText(seconds), QString::fromUtf8(text)) << seconds;
}

TEST(LessonTime, MinutesAndSeconds) {
    const double inf = std::numeric_limits<double>::infinity();
    // The limit expected for 1e300, which no 64-bit integer can hold; converting such a double
    // directly would be undefined behaviour.
    const long long top = 1LL << 62;
    const QString huge = QString::asprintf("%02lld:%02lld", top / 60, top % 60);
    // Fractions are cut off, not rounded, so 59.9 stays at 00:59. Minutes never carry into hours:
    // 3725 = 62 * 60 + 5 gives 62:05.
    const std::pair<double, QString> cases[] = {
        {59.9, u"00:59"_qs}, {60, u"01:00"_qs},   {3725, u"62:05"_qs}, {6000, u"100:00"_qs},
        {0, u"00:00"_qs},    {-5, u"00:00"_qs},   {std::nan(""), u"00:00"_qs}, {inf, u"00:00"_qs},
        {-inf, u"00:00"_qs}, {1e12, u"16666666666:40"_qs}, {1e300, huge},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(TranscriptPanel::timestamp(seconds), text) << seconds;
}

} // namespace
} // namespace pelmor
