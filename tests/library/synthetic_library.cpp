/*
 * Builds lesson folders on disk, each with a transcript, a canvas and usually a board log, written
 * in that order because later records refer to earlier ones. The sentences kept in memory give the
 * cards their times and ids, and the cards give the board its delete and restore lines. One
 * generator, seeded from the shape and held together with the text helpers, supplies the random
 * choices, so adding, dropping or moving a single draw changes everything drawn after it. The
 * query list leans on the same vocabulary.
 */
#include "synthetic_library.h"

#include "board/board_records.h"
#include "records/canvas_records.h"
#include "records/chunk.h"
#include "records/codec.h"
#include "records/ids.h"
#include "records/migration.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>

#include <algorithm>
#include <random>

using namespace pelmor;

namespace libtest {

namespace {

// The last few words exercise folding and escaping: "ﬁnal" holds a ligature and "Ｆｏｕｒｉｅｒ"
// full-width letters, which equal plain letters only after compatibility normalising, while "x<y"
// and "R&D" hold characters that HTML has to escape.
const char* const englishWords[] = {
    "matrix", "vector", "eigenvalue", "Fourier", "transform", "neural", "network", "gradient", "descent", "entropy",
    "signal", "frequency", "integral", "derivative", "limit", "series", "convergence", "proof", "theorem", "lemma",
    "the", "a", "of", "and", "is", "we", "this", "that", "so", "then", "because", "when", "every", "space",
    "basis", "linear", "algebra", "probability", "random", "variable", "expected", "value", "café", "naïve",
    "ﬁnal", "Ｆｏｕｒｉｅｒ", "x<y", "R&D",
};
const char* const chineseWords[] = {
    "矩阵", "向量", "特征值", "傅里叶", "变换", "神经", "网络", "梯度", "下降", "熵", "信号", "频率", "积分", "导数",
    "极限", "级数", "收敛", "证明", "定理", "引理", "空间", "基", "线性", "代数", "概率", "随机", "变量", "期望",
};

struct Words {
    std::mt19937 rng;
    template <std::size_t N>
    QString pick(const char* const (&list)[N]) {
        // The distribution includes both of its ends, hence N - 1.
        return QString::fromUtf8(list[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)]);
    }
    // The spacing is drawn once, after the words, so the gaps of a text are all single or all
    // double. A count of 0 gives an empty text but still uses up that draw.
    QString english(int count) {
        QStringList out;
        for (int i = 0; i < count; ++i) out << pick(englishWords);
        // Irregular spacing now and then: normalising folds it.
        return out.join(chance(10) ? QStringLiteral("  ") : QStringLiteral(" "));
    }
    QString chinese(int count) {
        QString out;
        for (int i = 0; i < count; ++i) out += pick(chineseWords);
        return out;
    }
    // Draws 0 to 99, so 20 holds for the values 0 to 19; 0 never holds and 100 always does.
    bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; }
    // Both ends can come up; lo must not be greater than hi, as the distribution requires.
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
};

// Replaces an existing file. If the file cannot be opened, nothing is written and the caller is
// not told. The destructor of QFile flushes and closes.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    f.write(bytes);
}

} // namespace

QUuid seededUuid(std::mt19937& rng) {
    QByteArray bytes(16, 0);
    // One generator step per byte, so each id moves the shared sequence on by 16.
    for (char& b : bytes) b = char(rng() & 0xFF);
    // Keeps the low four bits and puts the version, 4, above them: 0xFF becomes 0x4F.
    bytes[6] = char((bytes[6] & 0x0F) | 0x40);
    // Sets the top two bits to 10, the standard UUID variant: 0xFF becomes 0xBF.
    bytes[8] = char((bytes[8] & 0x3F) | 0x80);
    return uuidFromBytes(bytes);
}

QStringList writeSyntheticLibrary(const QString& root, const SyntheticLibraryShape& shape) {
    QDir().mkpath(root);
    Words words{std::mt19937(shape.seed)};
    const QDateTime base(QDate(2025, 2, 1), QTime(8, 0), Qt::UTC);
    QStringList folders;
    for (int l = 0; l < shape.lessons; ++l) {
        // One lesson a day, 0 to 600 minutes after 08:00 and so no later than 18:00: each lesson
        // keeps a date of its own.
        const QDateTime day = base.addSecs(qint64(l) * 86400 + qint64(words.between(0, 600)) * 60);
        const QString title = words.english(words.between(1, 3));
        const QString folder = root + QLatin1Char('/') + day.toString(QStringLiteral("yyyy-MM-dd HHmm ")) + title +
                               QStringLiteral(" ") + QString::number(l);
        QDir().mkpath(folder);
        folders << folder;

        // Transcript: some sentences written first without and then with their translation.
        std::vector<Chunk> chunks;
        QByteArray transcript;
        double sec = 0;
        for (int s = 0; s < shape.sentences; ++s) {
            Chunk c;
            c.id = seededUuid(words.rng);
            c.startSec = sec;
            c.endSec = sec + words.between(2, 9);
            sec = c.endSec + (words.chance(20) ? 0.5 : 0.0);
            c.en = words.english(words.between(3, 14));
            c.zh = words.chance(90) ? words.chinese(words.between(2, 8)) : QString();
            // The draw stands first in the condition, so it is used up even when there is no
            // translation. Both lines carry the same id, and only the full sentence goes into
            // chunks.
            if (words.chance(30) && !c.zh.isEmpty()) {
                Chunk first = c;
                first.zh.clear();
                transcript += encodeTranscriptLine(first) + '\n';
            }
            transcript += encodeTranscriptLine(c) + '\n';
            chunks.push_back(c);
        }
        // About one transcript in five ends in an unfinished JSON line, so that readers meet a
        // line that does not parse.
        if (words.chance(20)) transcript += "{\"broken\":\n";
        writeFile(folder + QStringLiteral("/transcript.jsonl"), transcript);

        // Canvas.
        LessonCanvas canvas = LessonCanvas::fresh(words.chance(10) ? QString() : title);
        if (words.chance(15)) canvas.schemaVersion = words.between(1, 2);
        for (int k = 0; k < shape.cards; ++k) {
            NoteCard card;
            card.id = seededUuid(words.rng);
            card.createdAt = day;
            // The max keeps the range valid, 0 to 0, when there are no sentences; the card then
            // starts at 0.
            const std::size_t first = std::size_t(words.between(0, std::max(0, int(chunks.size()) - 1)));
            card.startSec = chunks.empty() ? 0 : chunks[first].startSec;
            card.endSec = card.startSec + words.between(10, 120);
            card.titleEn = words.chance(85) ? words.english(words.between(1, 4)) : QString();
            card.titleZh = words.chance(70) ? words.chinese(words.between(1, 3)) : QString();
            for (int p = 0; p < shape.pointsPerCard; ++p) {
                std::vector<AudioSpan> spans;
                // 0 to 5 cite a real sentence, 6 an id that no sentence has, 7 the card's range
                // without an id, 8 and 9 nothing. Without sentences, 0 to 5 fall through to the
                // branch of 6.
                const int kind = words.between(0, 9);
                // Stops at the last sentence: of 200, first 198 with p 3 gives 199, not 201.
                // Without sentences size() - 1 wraps round to a huge number, but the uses of the
                // index below test chunks.empty() first.
                const std::size_t at = std::min(chunks.size() - 1, first + std::size_t(p));
                if (!chunks.empty() && kind < 6) {
                    spans.push_back(AudioSpan{chunks[at].startSec, chunks[at].endSec, chunks[at].id, AudioSpan::Precision::sentence});
                } else if (kind < 7) {
                    spans.push_back(AudioSpan{card.startSec, card.endSec, seededUuid(words.rng), AudioSpan::Precision::sentence});
                } else if (kind < 8) {
                    spans.push_back(AudioSpan{card.startSec, card.endSec, std::nullopt, AudioSpan::Precision::cardRange});
                }
                // The second draw splits the remaining 80 percent, which gives about 20 mine, 40
                // teacher and 40 ai in a hundred.
                const NoteSource source = words.chance(20) ? NoteSource::mine : words.chance(50) ? NoteSource::teacher : NoteSource::ai;
                // Points copying their sentence let an old canvas's backfill find it.
                const QString en = !chunks.empty() && words.chance(30) ? chunks[at].en : words.english(words.between(0, 10));
                card.points.emplace_back(seededUuid(words.rng), en, words.chance(60) ? words.chinese(3) : QString(), false,
                                         source, std::move(spans), false);
            }
            canvas.cards.push_back(std::move(card));
        }
        Migration::writeCanvas(canvas, folder);

        // Board: notes (some untimed, some removed, some empty), a deleted card, a deleted and restored one.
        QByteArray board;
        // All board operations of a lesson carry this one time, so only the order of the lines
        // tells which came first.
        const QDateTime at = day.addSecs(3600);
        for (int n = 0; n < shape.notes; ++n) {
            BoardNote note;
            note.id = seededUuid(words.rng);
            note.text = words.chance(10) ? QString() : words.english(words.between(1, 8));
            if (words.chance(70)) note.atSec = double(words.between(0, int(sec)));
            note.createdAt = at;
            // Of the two item slots, an add or a restore fills the second and a removal or a
            // deletion the first.
            BoardOp add{seededUuid(words.rng), at, BoardOp::Kind::add, std::nullopt, BoardItem::note(note), std::nullopt, std::nullopt};
            board += encodeLogLine(add) + '\n';
            if (words.chance(15)) {
                BoardOp remove{seededUuid(words.rng), at, BoardOp::Kind::remove, BoardItem::note(note), std::nullopt, std::nullopt, std::nullopt};
                board += encodeLogLine(remove) + '\n';
            }
        }
        if (canvas.cards.size() >= 2 && words.chance(50)) {
            const TrashedCard gone{canvas.cards[0], 0, at};
            board += encodeLogLine(BoardOp{seededUuid(words.rng), at, BoardOp::Kind::deleteCard, BoardItem::card(gone), std::nullopt, std::nullopt, std::nullopt}) + '\n';
            const TrashedCard back{canvas.cards[1], 1, at};
            board += encodeLogLine(BoardOp{seededUuid(words.rng), at, BoardOp::Kind::deleteCard, BoardItem::card(back), std::nullopt, std::nullopt, std::nullopt}) + '\n';
            board += encodeLogLine(BoardOp{seededUuid(words.rng), at, BoardOp::Kind::restoreCard, std::nullopt, BoardItem::card(back), std::nullopt, std::nullopt}) + '\n';
        }
        // The log is empty only when the shape asks for no notes and no card was deleted; a coin
        // toss then leaves either an empty file or none.
        if (!board.isEmpty() || words.chance(50)) writeFile(folder + QStringLiteral("/board.jsonl"), board);
    }
    // The paths share the root and go on with yyyy-MM-dd, so descending text order is also
    // descending date order.
    std::sort(folders.begin(), folders.end(), [](const QString& a, const QString& b) { return a > b; });
    return folders;
}

// "final", "cafe", "r&d" and the full-width capitals are not spelt this way in the word lists, so
// they depend on how the search folds text. "zzz-nothing" is in neither list.
QStringList syntheticQueries() {
    return {QStringLiteral("the"),       QStringLiteral("Fourier transform"), QStringLiteral(" ＦＯＵＲＩＥＲ "),
            QStringLiteral("矩阵"),       QStringLiteral("eigenvalue  proof"), QStringLiteral("final"),
            QStringLiteral("x<y"),       QStringLiteral("r&d"),                QStringLiteral("zzz-nothing"),
            QStringLiteral("e"),         QStringLiteral("cafe"),               QStringLiteral("naïve")};
}

} // namespace libtest
