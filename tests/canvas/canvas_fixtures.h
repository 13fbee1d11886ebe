/*
 * Builds lesson records in memory from a fixed base time and fresh random ids, so a test spells
 * out only the values it checks. Points go into cards, pages into a deck, and cards with an
 * optional deck into a canvas. Ids differ on every run, so a test keeps the built record to find
 * it again.
 */
#pragma once
// Small builders of lesson records for the canvas tests.
#include "records/canvas_records.h"
#include "records/ids.h"
#include "records/note_card.h"
#include "records/timeline.h"

#include <QDateTime>

#include <vector>

namespace pelmor::test {

inline QDateTime baseTime() { return QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC); }

inline AudioSpan span(double start, double end, AudioSpan::Precision p = AudioSpan::Precision::sentence) {
    AudioSpan s;
    s.startSec = start;
    s.endSec = end;
    s.precision = p;
    return s;
}

inline NotePoint point(QString zh, QString en, NoteSource source = NoteSource::ai, std::vector<AudioSpan> spans = {},
                       bool isKey = false) {
    // The constructor takes English before Chinese, the reverse of this builder's parameters; both
    // are QString, so a mix-up would still compile.
    return NotePoint(newUuid(), std::move(en), std::move(zh), isKey, source, std::move(spans), false);
}

// A card created `order` seconds after the base time, spanning startSec .. startSec + 60.
inline NoteCard card(int order, double startSec = 0, std::vector<NotePoint> points = {}) {
    NoteCard c;
    c.id = newUuid();
    c.createdAt = baseTime().addSecs(order);
    c.startSec = startSec;
    c.endSec = startSec + 60;
    c.titleZh = QStringLiteral("标题 %1").arg(order);
    c.titleEn = QStringLiteral("Title %1").arg(order);
    c.points = std::move(points);
    return c;
}

// Works on a copy that keeps the id, so the result stands for the same card at a new position.
inline NoteCard placed(NoteCard c, double x, double y) {
    c.x = x;
    c.y = y;
    return c;
}

inline DeckPage page(std::int64_t index, std::optional<double> x = {}, std::optional<double> y = {}) {
    DeckPage p;
    p.id = newUuid();
    p.index = index;
    p.x = x;
    p.y = y;
    return p;
}

inline LessonCanvas canvasOf(std::vector<NoteCard> cards, std::optional<LessonDeck> deck = {}) {
    LessonCanvas c = LessonCanvas::fresh(QStringLiteral("课"));
    c.cards = std::move(cards);
    c.deck = std::move(deck);
    return c;
}

inline LessonDeck deckOf(std::vector<DeckPage> pages) {
    LessonDeck d;
    // Counted before the move below, which would leave `pages` empty.
    d.pageCount = std::int64_t(pages.size());
    d.pages = std::move(pages);
    return d;
}

} // namespace pelmor::test
