/*
 * Turns the files of one lesson folder into a flat list of searchable entries and answers
 * substring queries over it. Building reads the transcript first, because older canvases are
 * backfilled from it and citations in cards and notes are resolved against it; board operations
 * are then replayed over the cards. Built and decoded indexes both go through the constructor,
 * which derives the ranking, the joined normalised text and the lookup tables from the entries. A
 * search depends on queries and texts passing through the same normalising, and on the joined text
 * lying in rank order, so that it can take matches from left to right and stop early.
 */
#include "library/lesson_search_index.h"

#include "library/plain_form.h"
#include "library/sentence_line.h"

#include "board/lesson_board.h"
#include "records/cancel.h"
#include "records/canvas_records.h"
#include "records/chunk.h"
#include "records/codec.h"
#include "records/file_io.h"
#include "records/ids.h"
#include "records/lesson_store.h"
#include "records/migration.h"
#include "records/text.h"
#include "records/transcript_links.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <functional>

namespace pelmor {

namespace {

using Kind = LessonSearchIndex::Kind;
using Entry = LessonSearchIndex::Entry;

// These texts are written by toJson and read back by fromJson, so changing one makes entries
// already stored under the old text undecodable.
const EnumTexts<Kind, 7> kindTexts{{{
    {Kind::title, "title"},
    {Kind::en, "en"},
    {Kind::zh, "zh"},
    {Kind::cardTitle, "cardTitle"},
    {Kind::point, "point"},
    {Kind::mine, "mine"},
    {Kind::note, "note"},
}}};

// Gives "Wave / 波" for "Wave" and "波", and the lone text without a separator when the other is
// empty. Two empty texts give an empty one, which build takes as the sign to make no entry.
QString joinedPair(const QString& a, const QString& b) {
    if (a.isEmpty()) return b;
    if (b.isEmpty()) return a;
    return a + QStringLiteral(" / ") + b;
}

// Any read error becomes an absent value, so callers treat a file that cannot be read like one
// that is not there. The size cap depends on the file's name.
std::optional<QByteArray> readFile(const QString& folder, const QString& name) {
    fileio::ReadResult read = fileio::readAll(folder + QLatin1Char('/') + name, fileio::Links::refuse, LessonStore::limitOf(name));
    if (read.error) return std::nullopt;
    return std::move(read.bytes);
}

// The transcript's sentences without their word timings, which no entry holds. Read a block at a time
// and decoded a line at a time: the file of a lesson at the bounds is tens of MB, and its sentences with
// every word's timing several times more, neither of which the index keeps.
void throwIfCancelled(const std::atomic<bool>* cancel) {
    // A null flag means that the work cannot be cancelled.
    if (cancel && cancel->load()) throw Cancelled();
}

// Gives an empty list when the file cannot be opened or read or breaks a bound, so the index is
// then built without sentences. Only cancelling leaves by an exception.
std::vector<Chunk> loadChunks(const QString& folder, const std::atomic<bool>* cancel) {
    const QString name = QStringLiteral("transcript.jsonl");
    int error = 0;
    const fileio::FileHandle file = fileio::openForReading(folder + QLatin1Char('/') + name, fileio::Links::refuse, &error);
    struct stat st {};
    // The size is taken from the open handle, so it belongs to the very file that is read below,
    // and a file over the cap is turned away before a block is read.
    if (!file.isOpen() || ::fstat(file.fd(), &st) != 0 || qint64(st.st_size) > LessonStore::limitOf(name)) return {};
    std::vector<Chunk> lines;
    qsizetype count = 0;
    const auto take = [&](QByteArrayView line) {
        if (line.isEmpty()) return;
        // Counted before decoding, so a line that neither reader accepts still counts towards the
        // bound checked at the end. Empty lines do not count.
        ++count;
        // Most lines are read without their word timings; the rest as the lesson reads them.
        if (std::optional<Chunk> chunk = readSentenceLine(line)) {
            lines.push_back(std::move(*chunk));
            return;
        }
        if (std::optional<Chunk> chunk = decodeLogLine<Chunk>(line)) {
            // Lines decoded in full drop their timings here, so both ways of reading leave the
            // same kind of chunk.
            chunk->wordTimings.reset();
            lines.push_back(std::move(*chunk));
        }
    };
    // One block is 1 MiB, and the cancel flag is looked at once for each block.
    QByteArray block(qsizetype(1) << 20, Qt::Uninitialized);
    QByteArray pending;
    // While this is set, pending stays empty and bytes are dropped until the next line feed.
    bool skipping = false; // within a line past record_bounds::logLine, which is not even parsed
    qint64 total = 0;
    for (;;) {
        throwIfCancelled(cancel);
        const ssize_t n = ::read(file.fd(), block.data(), std::size_t(block.size()));
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        // A file that grew past its cap while being read is not read, as readAll refuses it.
        if ((total += n) > LessonStore::limitOf(name)) return {};
        QByteArrayView data(block.constData(), qsizetype(n));
        // Cuts the block at its line feeds. If one block ends in "cd" and the next begins with
        // "ef\n", "cd" waits in pending and take() gets "cdef". A line that lies whole within a
        // block is passed on without being copied to pending.
        for (qsizetype end; (end = data.indexOf('\n')) >= 0; data = data.sliced(end + 1)) {
            if (!skipping) {
                if (pending.isEmpty()) {
                    take(data.first(end));
                } else {
                    pending.append(data.first(end));
                    take(pending);
                    pending.clear();
                }
            } else {
                // The end of an overlong line: it is counted as one line but not passed to take().
                ++count;
            }
            // The line feed ends the overlong line, so the next line is read as usual.
            skipping = false;
        }
        // What is left after the last line feed is the start of a line that the next block
        // continues. It must be copied, since the next read overwrites the block.
        if (!skipping) pending.append(data);
        // Checked after every block, so a line without an end cannot make pending grow by more
        // than one block past the bound.
        if (pending.size() > record_bounds::logLine) {
            pending.clear();
            skipping = true;
        }
    }
    // The file ended inside an overlong line, which no line feed has counted yet. Pending is empty
    // in that case, so the take() below adds nothing.
    if (skipping) ++count;
    // The last line may lack its line feed; when the file ends with one, pending is empty and
    // take() returns at once.
    take(pending);
    // A transcript past the bounds is left out, as the lesson's own opening leaves it out.
    if (count > 2 * record_bounds::sentences) return {};
    return LessonStore::foldChunks(std::move(lines));
}

std::optional<LessonCanvas> loadCanvas(const QString& folder) {
    const auto bytes = readFile(folder, QStringLiteral("canvas.json"));
    // A snapshot past the record bounds is left out, as the lesson's own opening leaves it out.
    return bytes ? decodeLine<LessonCanvas>(*bytes) : std::nullopt;
}

std::vector<BoardOp> loadBoardOps(const QString& folder) {
    const auto bytes = readFile(folder, QStringLiteral("board.jsonl"));
    return bytes ? decodeLines<BoardOp>(*bytes) : std::vector<BoardOp>{};
}

// The second is the start of the cited sentence, not that of the span that cites it.
struct Cited {
    QUuid chunkID;
    double sec;
};

// Picks the first span that cites a sentence with sentence precision, else the first that names a
// chunk at all. Only that one pick is looked up: if its chunk is not in the table the result is
// empty, even when a later span names a known chunk.
std::optional<Cited> citedSentence(const std::vector<AudioSpan>& spans, const QHash<QUuid, const Chunk*>& table) {
    const AudioSpan* pick = nullptr;
    for (const AudioSpan& s : spans)
        if (s.chunkID && s.precision == AudioSpan::Precision::sentence) {
            pick = &s;
            break;
        }
    if (!pick)
        for (const AudioSpan& s : spans)
            if (s.chunkID) {
                pick = &s;
                break;
            }
    if (!pick) return std::nullopt;
    // A missing key gives a null pointer, the default value of the table's value type.
    const Chunk* chunk = table.value(*pick->chunkID);
    if (!chunk) return std::nullopt;
    return Cited{chunk->id, chunk->startSec};
}

bool isAsciiSpace(char16_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

} // namespace

QString LessonSearchIndex::folderTitle(const QString& name) {
    const QStringList pieces = name.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // The loops below index the name without checking its length. Three pieces guarantee that each
    // of them meets the character it looks for before the name ends.
    if (pieces.size() < 3) return name;
    // The third piece runs to the end of the name, inner spaces included.
    qsizetype at = 0;
    for (int skipped = 0; skipped < 2; ++skipped) {
        while (name[at] == QLatin1Char(' ')) ++at;
        while (name[at] != QLatin1Char(' ')) ++at;
    }
    while (name[at] == QLatin1Char(' ')) ++at;
    // "A B  C  D" gives "C  D": the two spaces before C are skipped, those after it are kept.
    return name.mid(at);
}

const std::array<QString, 3>& LessonSearchIndex::sourceFiles() {
    static const std::array<QString, 3> names = {QStringLiteral("transcript.jsonl"), QStringLiteral("canvas.json"),
                                                 QStringLiteral("board.jsonl")};
    return names;
}

int LessonSearchIndex::kindRank(Kind kind) {
    // Indexed by the enum's value: Kind::mine is 5, and ranks[5] is 2. A new or moved kind needs
    // its rank at the matching place.
    static constexpr std::array<int, 7> ranks = {0, 4, 5, 1, 6, 2, 3}; // in the order of Kind
    return ranks[std::size_t(kind)];
}

QString LessonSearchIndex::kindText(Kind kind) { return kindTexts.text(kind); }

LessonSearchIndex::Target LessonSearchIndex::Entry::target() const {
    // The order decides which entries share a hit. A card title, a point and a note citing one
    // sentence all have that sentence's target. Points carry their card's id too, so the point
    // must be tested before the card, or the uncited points of one card would count as one target.
    if (chunkID) return {0, *chunkID};
    if (pointID) return {1, *pointID};
    if (noteID) return {2, *noteID};
    if (cardID) return {3, *cardID};
    return {4, QUuid()};
}

// ---- coding

JValue LessonSearchIndex::Entry::toJson() const {
    JValue o = JValue::object();
    o.set("kind", kindTexts.text(kind));
    o.set("text", text);
    // An absent id is left out rather than stored as null, and fromJson reads these keys as
    // optional.
    if (chunkID) o.set("chunkID", uuidText(*chunkID));
    if (cardID) o.set("cardID", uuidText(*cardID));
    if (pointID) o.set("pointID", uuidText(*pointID));
    if (noteID) o.set("noteID", uuidText(*noteID));
    if (sec) o.set("sec", *sec);
    return o;
}

LessonSearchIndex::Entry LessonSearchIndex::Entry::fromJson(const QJsonObject& o) {
    const JsonReader r(o);
    Entry e;
    e.kind = kindTexts.decode(r.raw("kind"), "kind");
    e.text = r.string("text");
    e.chunkID = r.optUuid("chunkID");
    e.cardID = r.optUuid("cardID");
    e.pointID = r.optUuid("pointID");
    e.noteID = r.optUuid("noteID");
    e.sec = r.optNumber("sec");
    return e;
}

// The derived fields are not stored; fromJson gets them again through the constructor.
JValue LessonSearchIndex::toJson() const {
    JValue o = JValue::object();
    o.set("lesson", lesson_);
    o.set("title", title_);
    o.set("entries", jsonArray(entries_, [](const Entry& e) { return e.toJson(); }));
    return o;
}

LessonSearchIndex LessonSearchIndex::fromJson(const QJsonObject& o) {
    const JsonReader r(o);
    QString lesson = r.string("lesson");
    QString title = r.string("title");
    auto entries = r.list("entries", [](const QJsonValue& v) { return Entry::fromJson(jsonval::object(v, "entry")); });
    return LessonSearchIndex(std::move(lesson), std::move(title), std::move(entries));
}

LessonSearchIndex::LessonSearchIndex(QString lesson, QString title, std::vector<Entry> entries)
    : lesson_(std::move(lesson)), title_(std::move(title)), entries_(std::move(entries)) {
    // Must run after the entries are in place, since everything it makes is computed from them.
    rebuildDerived();
}

bool LessonSearchIndex::operator==(const LessonSearchIndex& other) const {
    return lesson_ == other.lesson_ && title_ == other.title_ && entries_ == other.entries_ &&
           sentenceIndex_ == other.sentenceIndex_;
}

// ---- building

LessonSearchIndex LessonSearchIndex::build(const QString& folder, const std::atomic<bool>* cancel) {
    // Cleaning the path drops a trailing slash, after which the file name would be empty: "/a/b/"
    // gives "b".
    const QString lesson = QFileInfo(QDir::cleanPath(folder)).fileName();
    const std::vector<Chunk> chunks = loadChunks(folder, cancel);
    throwIfCancelled(cancel);
    const std::optional<LessonCanvas> canvas = loadCanvas(folder);
    throwIfCancelled(cancel);

    std::vector<NoteCard> cards;
    bool oldCanvas = false;
    if (canvas) {
        if (canvas->schemaVersion >= 3) {
            cards = canvas->cards;
        } else {
            oldCanvas = true;
            // Canvases below schema version 3 have their cards made by the migration, which needs
            // the transcript's chunks.
            cards = Migration::backfill(*canvas, chunks).first.cards;
        }
    }

    std::vector<BoardNote> notes;
    const std::vector<BoardOp> ops = loadBoardOps(folder);
    if (!ops.empty()) {
        // The replay takes the canvas cards and gives back both the notes and the cards, so its
        // cards replace those read above. Without operations the canvas cards stand and there are
        // no notes.
        LessonBoard::Replay replay = LessonBoard::replay(ops, cards);
        notes = std::move(replay.board.notes);
        cards = std::move(replay.cards);
    }

    const QString title = canvas && !canvas->lessonTitle.isEmpty() ? canvas->lessonTitle : folderTitle(lesson);

    // Holds pointers into chunks, which must not be changed or moved while the table is in use.
    // When an id occurs twice, the first chunk keeps it.
    QHash<QUuid, const Chunk*> table;
    table.reserve(qsizetype(chunks.size()));
    for (const Chunk& c : chunks)
        if (!table.contains(c.id)) table.insert(c.id, &c);

    std::vector<Entry> entries;
    std::size_t points = 0;
    for (const NoteCard& card : cards) points += card.points.size();
    // Room for the largest possible count, as empty texts make no entry. With 100 sentences, 5
    // cards, 12 points and 3 notes it is 200 + 5 + 12 + 3 + 1 = 221.
    entries.reserve(2 * chunks.size() + cards.size() + points + notes.size() + 1);
    // Has no id at all, so its target is the lesson itself.
    entries.push_back(Entry{Kind::title, title, {}, {}, {}, {}, 0.0});

    for (const NoteCard& card : cards) {
        const QString cardTitle = joinedPair(card.titleEn, card.titleZh);
        if (!cardTitle.isEmpty()) {
            // Starts with the card's own second, which a citation found below replaces.
            Entry e{Kind::cardTitle, cardTitle, {}, card.id, {}, {}, card.startSec};
            if (const auto cited = citedSentence(card.allSpans(), table)) {
                e.chunkID = cited->chunkID;
                e.sec = cited->sec;
            }
            entries.push_back(std::move(e));
        }
        for (const NotePoint& point : card.points) {
            const QString text = joinedPair(point.en, point.zh);
            if (text.isEmpty()) continue;
            Entry e{point.source == NoteSource::mine ? Kind::mine : Kind::point, text, {}, card.id, {}, {}, {}};
            // Points of a backfilled canvas get no point id. Without a citation their target is
            // therefore the card, and they share one hit with it.
            if (!oldCanvas) e.pointID = point.id;
            if (const auto cited = citedSentence(point.spans, table)) {
                e.chunkID = cited->chunkID;
                e.sec = cited->sec;
            } else {
                // No span leads to a known sentence, so the time comes from the first span, or
                // from the card when there are no spans.
                e.sec = point.spans.empty() ? card.startSec : point.spans.front().startSec;
            }
            entries.push_back(std::move(e));
        }
    }

    for (const BoardNote& note : notes) {
        if (note.text.isEmpty()) continue;
        Entry e{Kind::note, note.text, {}, {}, {}, note.id, note.atSec};
        // A note with a time also cites the sentence found for that second but keeps its own time.
        // A note without one has only its own id as target.
        if (note.atSec)
            if (const auto index = TranscriptLinks::chunkIndex(*note.atSec, chunks)) e.chunkID = chunks[*index].id;
        entries.push_back(std::move(e));
    }

    for (const Chunk& c : chunks) {
        // Both languages carry the same chunk id, so a query found in both gives one hit, the
        // English one, which ranks first.
        if (!c.en.isEmpty()) entries.push_back(Entry{Kind::en, c.en, c.id, {}, {}, {}, c.startSec});
        if (!c.zh.isEmpty()) entries.push_back(Entry{Kind::zh, c.zh, c.id, {}, {}, {}, c.startSec});
    }
    return LessonSearchIndex(lesson, title, std::move(entries));
}

// For a title "Waves", a point "A" and an English sentence "B", in that order, byRank_ becomes {0,
// 2, 1}, joined_ "waves\nb\na\n", starts_ {0, 6, 8, 10} and rankOf_ {0, 2, 1}. The steps depend on
// each other: the ranking must be done before the texts are joined, and rankOf_ is its inverse.
void LessonSearchIndex::rebuildDerived() {
    const int n = int(entries_.size());
    sentenceIndex_.clear();
    joined_.clear();
    // The extra last slot holds the end of the joined text, so the text at rank r can be measured
    // by starts_[r + 1] without a special case for the last.
    starts_.assign(entries_.size() + 1, 0);
    // Normalising keeps the length of the texts a lecture holds (it folds case and width); the
    // joined text is given its room once, instead of holding every normalised text apart beside it.
    qsizetype length = 0;
    for (int i = 0; i < n; ++i) {
        const Entry& e = entries_[std::size_t(i)];
        length += e.text.size() + 1;
        // Keeps the first English entry of each sentence; searches use it to show the sentence
        // behind a card, point, note or Chinese text.
        if (e.kind == Kind::en && e.chunkID && !sentenceIndex_.contains(*e.chunkID)) sentenceIndex_.insert(*e.chunkID, i);
    }
    // The search order: kind rank, then second (absent last), then position. Total, so stable.
    byRank_.resize(std::size_t(n));
    for (int i = 0; i < n; ++i) byRank_[std::size_t(i)] = i;
    std::sort(byRank_.begin(), byRank_.end(), [this](int a, int b) {
        const Entry& x = entries_[std::size_t(a)];
        const Entry& y = entries_[std::size_t(b)];
        const int rx = kindRank(x.kind), ry = kindRank(y.kind);
        if (rx != ry) return rx < ry;
        if (x.sec.has_value() != y.sec.has_value()) return x.sec.has_value();
        // Here both entries have a second or both lack one, so testing x alone is enough.
        if (x.sec && *x.sec != *y.sec) return *x.sec < *y.sec;
        return a < b;
    });
    // Joined in that order, a scan meets the candidates best first and can stop after enough targets.
    joined_.reserve(length);
    for (int r = 0; r < n; ++r) {
        starts_[std::size_t(r)] = int(joined_.size());
        joined_ += normalize(entries_[std::size_t(byRank_[std::size_t(r)])].text);
        // A normalised query holds no line feed either, so no match can run from one text into the
        // next.
        joined_ += QLatin1Char('\n');
    }
    starts_[std::size_t(n)] = int(joined_.size());
    // Gives back the room left over when normalising shortened the texts.
    joined_.squeeze();
    rankOf_.resize(std::size_t(n));
    for (int r = 0; r < n; ++r) rankOf_[std::size_t(byRank_[std::size_t(r)])] = r;
}

QStringView LessonSearchIndex::normalized(std::size_t i) const {
    // Goes from the entry's position to its rank, because starts_ is in rank order. The 1 taken
    // off below is the line feed. The position must be below the number of entries.
    const std::size_t r = std::size_t(rankOf_[i]);
    return QStringView(joined_).sliced(starts_[r], starts_[r + 1] - starts_[r] - 1);
}

// ---- normalising

QString LessonSearchIndex::normalize(const QString& text) {
    // First tries a quick pass that writes at most one unit for each unit read, so a buffer as
    // long as the text is enough. It works in its own scope and either returns the finished text
    // or leaves an empty one for the full pass.
    QString out(text.size(), Qt::Uninitialized);
    {
        char16_t* o = reinterpret_cast<char16_t*>(out.data());
        qsizetype n = 0;
        bool pendingSpace = false;
        const char16_t* p = reinterpret_cast<const char16_t*>(text.constData());
        qsizetype i = 0;
        for (; i < text.size(); ++i) {
            const int c = plainForm(p[i]);
            // A negative value means that this unit has no plain form, so the whole text goes
            // through the full pass instead.
            if (c < 0) break;
            if (isAsciiSpace(char16_t(c))) {
                pendingSpace = true;
                continue;
            }
            // A space is written only once a later character needs it and something precedes it.
            // This trims both ends and folds runs: "  a \t b " gives "a b".
            if (pendingSpace && n > 0) o[n++] = u' ';
            pendingSpace = false;
            o[n++] = char16_t(c);
        }
        // The loop reached the end without a break, so the result is complete.
        if (i == text.size()) {
            out.truncate(n);
            return out;
        }
        // Drops what the quick pass wrote, as the full pass starts again from the first character.
        out.clear();
    }
    out.reserve(text.size());
    bool pendingSpace = false;
    // Composition can join neighbouring characters, so it runs over the whole text and not only
    // from the place where the quick pass stopped.
    const QString mapped = rootLower(text.normalized(QString::NormalizationForm_KC));
    const char16_t* p = reinterpret_cast<const char16_t*>(mapped.constData());
    const qsizetype n = mapped.size();
    for (qsizetype i = 0; i < n;) {
        char32_t cp = p[i];
        qsizetype width = 1;
        // A surrogate pair is tested and copied as one code point. A surrogate without its partner
        // is handled as a single unit.
        if (QChar::isHighSurrogate(p[i]) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
            cp = QChar::surrogateToUcs4(p[i], p[i + 1]);
            width = 2;
        }
        if (isWhitespaceOrNewline(cp)) {
            pendingSpace = true;
        } else {
            if (pendingSpace && !out.isEmpty()) out += QLatin1Char(' ');
            pendingSpace = false;
            out.append(mapped.constData() + i, width);
        }
        i += width;
    }
    return out;
}

// ---- searching

std::vector<LessonSearchIndex::Hit> LessonSearchIndex::search(const QString& query, int perLesson) const {
    if (perLesson < 1) return {};
    const QString q = normalize(query);
    // An empty string is found at every place, so a query of nothing but spaces must end here
    // rather than match every entry.
    if (q.isEmpty()) return {};
    return searchNormalized(q, perLesson);
}

std::vector<LessonSearchIndex::Hit> LessonSearchIndex::searchNormalized(const QString& q, int perLesson) const {
    // One scan of the texts joined in search order: every match is the best candidate left.
    std::vector<Hit> hits;
    std::vector<Target> used;
    const QStringView all(joined_);
    qsizetype from = 0;
    while (int(hits.size()) < perLesson) {
        const qsizetype at = all.indexOf(q, from);
        if (at < 0) break;
        // Finds the first start beyond the match; the entry before it holds the match. With starts
        // {0, 6, 8, 10} and a match at 6, next points to 8, the rank is 1 and the scan goes on
        // from 8. There is always such a start, since the last one is the end of the text.
        const auto next = std::upper_bound(starts_.begin(), starts_.end(), int(at));
        from = *next; // the next entry's start: one candidate per entry
        const int position = byRank_[std::size_t(next - starts_.begin() - 1)];
        const Entry& e = entries_[std::size_t(position)];
        const Target key = e.target();
        // A target already used costs nothing of perLesson. The scan has already moved to the next
        // entry, so skipping cannot loop on the same match.
        if (std::find(used.begin(), used.end(), key) != used.end()) continue;
        used.push_back(key);
        // Stays the entry's own text when it cites no sentence or when the cited sentence has no
        // English entry.
        QString sentence = e.text;
        if (e.chunkID) {
            const auto it = sentenceIndex_.constFind(*e.chunkID);
            if (it != sentenceIndex_.cend()) sentence = entries_[std::size_t(*it)].text;
        }
        hits.push_back(Hit{lesson_, title_, e.kind, e.text, std::move(sentence), e.chunkID, e.cardID, e.pointID,
                           e.noteID, e.sec});
    }
    return hits;
}

std::vector<LessonSearchIndex::Hit> LessonSearchIndex::search(const QString& query,
                                                              std::span<const LessonSearchIndex* const> indexes,
                                                              int perLesson) {
    std::vector<Hit> hits;
    if (perLesson < 1) return hits;
    // Normalised once for all indexes. The limit holds for each index apart, so 3 indexes with a
    // limit of 5 can give 15 hits, and hits are not ranked across lessons.
    const QString q = normalize(query);
    if (q.isEmpty()) return hits;
    for (const LessonSearchIndex* index : indexes) {
        // The pointers are used without a check, so none of them may be null.
        auto some = index->searchNormalized(q, perLesson);
        hits.insert(hits.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    }
    return hits;
}

// ---- hashing

size_t qHash(const LessonSearchIndex::Entry& e, size_t seed) {
    size_t h = hashMix(seed, size_t(e.kind));
    h = hashMix(h, qHash(e.text));
    // An absent field still mixes in a 0, so every field keeps its place in the chain. All fields
    // that operator== compares take part, and equal entries hash alike.
    h = hashMix(h, e.chunkID ? qHash(*e.chunkID) : 0);
    h = hashMix(h, e.cardID ? qHash(*e.cardID) : 0);
    h = hashMix(h, e.pointID ? qHash(*e.pointID) : 0);
    h = hashMix(h, e.noteID ? qHash(*e.noteID) : 0);
    return hashMix(h, e.sec ? std::hash<double>{}(*e.sec) : 0);
}

size_t qHash(const LessonSearchIndex::Hit& x, size_t seed) {
    // Covers the same fields as the comparison of hits, so a field added to Hit belongs here too
    // if it is to tell hits apart by hash.
    size_t h = hashMix(seed, qHash(x.lesson));
    h = hashMix(h, qHash(x.title));
    h = hashMix(h, size_t(x.kind));
    h = hashMix(h, qHash(x.text));
    h = hashMix(h, qHash(x.sentence));
    h = hashMix(h, x.chunkID ? qHash(*x.chunkID) : 0);
    h = hashMix(h, x.cardID ? qHash(*x.cardID) : 0);
    h = hashMix(h, x.pointID ? qHash(*x.pointID) : 0);
    h = hashMix(h, x.noteID ? qHash(*x.noteID) : 0);
    return hashMix(h, x.sec ? std::hash<double>{}(*x.sec) : 0);
}

size_t qHash(const LessonSearchIndex& index, size_t seed) {
    size_t h = hashMix(seed, qHash(index.lesson()));
    h = hashMix(h, qHash(index.title()));
    // Walks all entries in order, so the cost grows with the lesson. The derived fields are left
    // out because equal entries give equal ones.
    for (const auto& e : index.entries()) h = hashMix(h, qHash(e));
    return h;
}

} // namespace pelmor
