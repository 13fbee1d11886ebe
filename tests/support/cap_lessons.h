#pragma once
// Lesson folders at the bounds of what one lesson holds (records/record_bounds.h), written the way the
// program writes them: sentences of lecture length with their word timings, each line written when heard
// and again when translated, or once for a lesson recorded without translations; cards whose points
// cite those sentences. For the tests and benchmarks that open, save and reopen such a lesson.
#include "records/chunk.h"
#include "records/ids.h"
#include "records/migration.h"
#include "records/note_card.h"
#include "records/record_bounds.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QString>

#include <vector>

namespace testsupport {

enum class CapLesson {
    sentences,     // record_bounds::sentences sentences, each written twice (heard, translated); no snapshot
    untranslated,  // the same sentences, each written once without its translation
    cards,         // the sentences, and record_bounds::cards cards holding record_bounds::points points: one
                   // per sentence, the rest notes made by hand
    pastSentences, // twice the sentences, each written once: as many lines as the cap, a sentence too many
    besideCard,    // the sentences as `sentences`, and a card made by hand whose sentences are gone from the transcript
};

// Sentence i of a lesson: about eighteen words over five seconds, each with its timing.
inline pelmor::Chunk capSentence(qsizetype i, bool translated) {
    static const char* const words[] = {"the",    "energy",  "of",     "a",       "system", "is",
                                        "conserved", "when",  "no",     "external", "force",  "does",
                                        "work",   "on",      "it",     "so",      "we",     "write"};
    pelmor::Chunk c;
    c.startSec = double(i) * 5.0;
    c.endSec = c.startSec + 4.5;
    std::vector<pelmor::TranscriptWordTiming> timings;
    QStringList text;
    for (int w = 0; w < 18; ++w) {
        const QString word = QString::fromLatin1(words[(i + w) % 18]);
        text << word;
        timings.push_back({word, c.startSec + w * 0.25, c.startSec + w * 0.25 + 0.2});
    }
    c.en = text.join(QLatin1Char(' ')) + QStringLiteral(" (%1).").arg(i);
    c.id = pelmor::Migration::derivedChunkID(c.startSec, c.en);
    c.wordTimings = std::move(timings);
    if (translated) c.zh = QStringLiteral("当没有外力对系统做功时，系统的能量守恒，所以我们写下第 %1 句。").arg(i);
    return c;
}

inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Writes the lesson into `folder` (made); false when a file could not be written.
inline bool writeCapLesson(const QString& folder, CapLesson kind) {
    if (!QDir().mkpath(folder)) return false;
    const qsizetype sentences = kind == CapLesson::pastSentences ? 2 * pelmor::record_bounds::sentences
                                                                 : pelmor::record_bounds::sentences;
    const bool translated = kind == CapLesson::sentences || kind == CapLesson::cards || kind == CapLesson::besideCard;
    QByteArray transcript;
    std::vector<pelmor::Chunk> chunks;
    for (qsizetype i = 0; i < sentences; ++i) {
        pelmor::Chunk heard = capSentence(i, false);
        transcript += pelmor::encodeTranscriptLine(heard) + '\n';
        if (translated) {
            heard = capSentence(i, true);
            transcript += pelmor::encodeTranscriptLine(heard) + '\n';
        }
        if (kind == CapLesson::cards) chunks.push_back(std::move(heard));
    }
    if (!writeFile(folder + QStringLiteral("/transcript.jsonl"), transcript)) return false;
    const QDateTime at = QDateTime(QDate(2026, 3, 4), QTime(9, 0), Qt::UTC);
    if (kind == CapLesson::besideCard) {
        // Its points cite sentences no longer in the transcript: the raw card still gathers every sentence.
        pelmor::LessonCanvas canvas = pelmor::LessonCanvas::fresh(QStringLiteral("Beside a card"));
        pelmor::NoteCard card;
        card.id = pelmor::newUuid();
        card.createdAt = at;
        card.titleEn = QStringLiteral("What I want to ask about conservation");
        card.titleZh = QStringLiteral("关于守恒我想问的");
        for (int p = 0; p < 12; ++p) {
            const pelmor::Chunk gone = capSentence(sentences + 100 + p, true);
            card.points.push_back(pelmor::NotePoint(pelmor::newUuid(), gone.en, gone.zh, p == 0, pelmor::NoteSource::mine,
                                                    {{gone.startSec, gone.endSec, pelmor::newUuid(),
                                                      pelmor::AudioSpan::Precision::sentence}},
                                                    true));
        }
        card.startSec = card.points.front().spans.front().startSec;
        card.endSec = card.points.back().spans.front().endSec;
        card.userEdited = true;
        card.x = 40;
        card.y = 40;
        canvas.cards.push_back(std::move(card));
        return writeFile(folder + QStringLiteral("/canvas.json"), pelmor::Migration::encode({canvas, std::nullopt}));
    }
    if (kind != CapLesson::cards) return true;

    pelmor::LessonCanvas canvas = pelmor::LessonCanvas::fresh(QStringLiteral("At every bound"));
    const qsizetype cards = pelmor::record_bounds::cards;
    const qsizetype cited = pelmor::record_bounds::sentences / cards;
    const qsizetype byHand = (pelmor::record_bounds::points - pelmor::record_bounds::sentences) / cards;
    for (qsizetype k = 0; k < cards; ++k) {
        pelmor::NoteCard card;
        card.id = pelmor::newUuid();
        card.createdAt = at;
        card.titleEn = QStringLiteral("Energy and work, part %1").arg(k);
        card.titleZh = QStringLiteral("能量与功，第 %1 部分").arg(k);
        for (qsizetype p = 0; p < cited; ++p) {
            const pelmor::Chunk& c = chunks[std::size_t(k * cited + p)];
            card.points.push_back(pelmor::NotePoint(pelmor::newUuid(), c.en, c.zh, p == 0, pelmor::NoteSource::ai,
                                                    {{c.startSec, c.endSec, c.id, pelmor::AudioSpan::Precision::sentence}},
                                                    false));
        }
        for (qsizetype p = 0; p < byHand; ++p)
            card.points.push_back(pelmor::NotePoint(
                pelmor::newUuid(),
                QStringLiteral("Ask whether friction counts as external work when the block in part %1 slides down.").arg(k),
                QStringLiteral("问一下第 %1 部分里木块滑下时摩擦力算不算外力做功。").arg(k), false, pelmor::NoteSource::mine,
                {}, true));
        card.startSec = card.points.front().spans.front().startSec;
        card.endSec = card.points[std::size_t(cited - 1)].spans.front().endSec;
        canvas.cards.push_back(std::move(card));
    }
    return writeFile(folder + QStringLiteral("/canvas.json"), pelmor::Migration::encode({canvas, std::nullopt}));
}

} // namespace testsupport
