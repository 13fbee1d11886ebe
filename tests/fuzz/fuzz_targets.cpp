#include "fuzz_targets.h"

#include "app/core/command_line.h"
#include "assistant/claude_gate.h"
#include "assistant/insights_request.h"
#include "assistant/organizer.h"
#include "board/board_records.h"
#include "board/lesson_board.h"
#include "library/compact_search_index.h"
#include "library/lesson_search_index.h"
#include "library/library_records.h"
#include "recognition/inference/bpe_tokenizer.h"
#include "recognition/inference/tensor_file.h"
#include "recognition/libretranslate_service.h"
#include "recognition/whisper_hub.h"
#include "records/card_edit.h"
#include "records/chunk.h"
#include "records/codec.h"
#include "records/insight_record.h"
#include "records/lesson_store.h"
#include "records/migration.h"
#include "records/net_policy.h"
#include "records/question_tags.h"
#include "records/settings.h"
#include "records/timeline.h"
#include "stored_zip.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTimeZone>
#include <QNetworkReply>
#include <QSet>
#include <QTemporaryDir>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>

namespace pelmorfuzz {

namespace {

using namespace pelmor;

// A decoded record writes back as a line that reads back and writes the same again: what a reader
// took from a file can be stored without loss or corruption.
template <typename T>
void roundTrip(const T& decoded) {
    QByteArray written;
    try {
        written = encodeLogLine(decoded);
    } catch (const std::exception&) {
        finding("a decoded record cannot be written back");
    }
    const std::optional<T> again = decodeLine<T>(written);
    if (!again) finding("a written line does not read back");
    if (encodeLogLine(*again) != written) finding("a line changes when written a second time");
}

template <typename T>
void logLines(const QByteArray& bytes) {
    for (const T& record : decodeLines<T>(bytes)) roundTrip(record);
}

const std::vector<Chunk>& sentences() {
    static const std::vector<Chunk> chunks = [] {
        std::vector<Chunk> out;
        const char* texts[] = {"Today we talk about graphs.", "What is an edge?", "Read chapter three."};
        for (int i = 0; i < 3; ++i)
            out.push_back(Chunk{QUuid::createUuid(), 10.0 * i, 10.0 * i + 8, QString::fromUtf8(texts[i]),
                                QStringLiteral("中文 %1").arg(i), std::nullopt});
        return out;
    }();
    return chunks;
}

const NoteCard& rawCard() {
    static const NoteCard card = *Organizer::rawCard(sentences(), 1);
    return card;
}

// One lesson or library log: every line that decodes writes back without loss; then the readers' folds
// over what decoded.
void transcriptLog(const QByteArray& bytes) {
    logLines<Chunk>(bytes);
    (void)LessonStore::completeLines(bytes);
    (void)LessonStore::foldChunks(decodeLines<Chunk>(bytes));
}

void tagsLog(const QByteArray& bytes) {
    logLines<ChunkTag>(bytes);
    const auto tags = decodeLines<ChunkTag>(bytes);
    (void)ChunkTag::resolve(tags);
}

void insightsLog(const QByteArray& bytes) {
    logLines<InsightRecord>(bytes);
    (void)InsightRecord::latest(decodeLines<InsightRecord>(bytes));
}

void boardLog(const QByteArray& bytes) {
    logLines<BoardOp>(bytes);
    const std::vector<BoardOp> ops = decodeLines<BoardOp>(bytes);
    (void)LessonBoard::replay(ops, {rawCard()});
    (void)LessonBoard::undoStep(ops);
}

void foldersLog(const QByteArray& bytes) {
    logLines<FolderOp>(bytes);
    (void)LibraryState::replay(decodeLines<FolderOp>(bytes));
}

void vocabLog(const QByteArray& bytes) {
    logLines<VocabEntry>(bytes);
    (void)VocabEntry::resolve(decodeLines<VocabEntry>(bytes));
}

void canvas(const QByteArray& bytes) {
    const std::optional<LessonCanvas> decoded = decodeLine<LessonCanvas>(bytes);
    if (!decoded) return;
    roundTrip(*decoded);
    const auto [upgraded, report] = Migration::backfill(*decoded, sentences());
    if (report.points != report.sentence + report.cardRange) finding("the back-fill counts do not add up");
    roundTrip(upgraded);
}

void organizerAnswer(const QByteArray& bytes) {
    try {
        const Organizer::TaggedCard tagged =
            Organizer::decodeTagged(QString::fromUtf8(bytes), rawCard(), sentences(), {sentences()[1].id});
        if (tagged.card.id != rawCard().id) finding("the organised card lost its identity");
        roundTrip(tagged.card);
    } catch (const std::exception&) {
    }
}

void insightsAnswer(const QByteArray& bytes) {
    try {
        (void)InsightsEngine::decode(QString::fromUtf8(bytes), sentences(), {rawCard()});
    } catch (const std::exception&) {
    }
}

void claudeEnvelope(const QByteArray& bytes) {
    (void)ClaudeAnswer::errorMessage(bytes);
    if (const auto text = ClaudeAnswer::text(bytes)) organizerAnswer(text->toUtf8());
}

void translationAnswer(const QByteArray& bytes) {
    (void)LibreTranslateService::languagesFrom(bytes, QStringLiteral("en"), QStringLiteral("zh-Hans"));
    (void)LibreTranslateService::translationFrom(bytes);
}

void hubListing(const QByteArray& bytes) {
    const QString folder = QStringLiteral("openai_whisper-base");
    try {
        for (const WhisperHubClient::File& file : WhisperHubClient::listingFiles(bytes, folder, QStringLiteral("listing"))) {
            if (!WhisperHubClient::isSafeRelativePath(file.path) || !file.path.startsWith(folder + u'/'))
                finding("the listing let a path out of its folder");
            if (file.size && *file.size < 0) finding("a negative file size");
        }
    } catch (const Error&) {
    }
}

// A listing over pages as the hub serves them: the input holds pages apart by 0x1e, each a "Link" header
// line and the page. The listing keeps one entry a path, stays in its folder and on its origin, never reads a
// page twice and stops at its page bound.
void hubPages(const QByteArray& bytes) {
    const QString folder = QStringLiteral("openai_whisper-base");
    const QUrl first(QStringLiteral("https://hub.example/api/models/acme/pack/tree/main/openai_whisper-base"));
    WhisperHubClient::Listing listing(first, folder, QStringLiteral("listing"));
    QSet<QString> read;
    try {
        for (const QByteArray& record : bytes.split('\x1e')) {
            if (listing.next().isEmpty()) break;
            const QUrl page = listing.next();
            if (!NetPolicy::sameOrigin(page, first)) finding("the listing went on to another origin");
            const QString key = page.adjusted(QUrl::NormalizePathSegments | QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
            if (read.contains(key)) finding("the listing read a page twice");
            read.insert(key);
            if (read.size() > WhisperHubClient::Listing::maxPages) finding("the listing went past its page bound");
            const qsizetype line = record.indexOf('\n');
            listing.add(line < 0 ? QByteArray() : record.mid(line + 1), record.left(line < 0 ? record.size() : line));
        }
    } catch (const Error&) {
    }
    QSet<QString> paths;
    for (const WhisperHubClient::File& file : listing.files()) {
        if (!WhisperHubClient::isSafeRelativePath(file.path) || !file.path.startsWith(folder + u'/'))
            finding("the listing let a path out of its folder");
        if (paths.contains(file.path)) finding("the listing holds a path twice");
        paths.insert(file.path);
    }
}

// A reply whose pieces, length and end the fuzz input decides.
class ScriptedReply : public QNetworkReply {
public:
    ScriptedReply() {
        setUrl(QUrl(QStringLiteral("https://hub.example/answer")));
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    void arrive(const QByteArray& piece) {
        pending_ += piece;
        Q_EMIT readyRead();
    }
    void announce(qint64 length) {
        setRawHeader("Content-Length", QByteArray::number(length));
        Q_EMIT metaDataChanged();
    }
    void end() {
        if (isFinished()) return;
        setFinished(true);
        Q_EMIT finished();
    }
    void abort() override {
        aborted = true;
        pending_.clear();
        end();
    }
    qint64 bytesAvailable() const override { return pending_.size() + QNetworkReply::bytesAvailable(); }
    bool aborted = false;

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 n = std::min<qint64>(maxSize, pending_.size());
        std::memcpy(data, pending_.constData(), size_t(n));
        pending_.remove(0, n);
        return n;
    }

private:
    QByteArray pending_;
};

// The bounded answer reader over an answer the input scripts: a cap, then pieces, announced lengths and the
// end. What it takes is what came, in order, never past the cap; it stops at the cap exactly when the
// answer (as it came or as announced) goes past it, and takes nothing after.
void boundedAnswer(const QByteArray& bytes) {
    if (bytes.size() < 2) return;
    const qint64 cap = (quint8(bytes[0]) << 8 | quint8(bytes[1])) % 4096;
    ScriptedReply reply;
    QByteArray taken;
    bool over = false;
    NetPolicy::readAnswer(
        &reply, cap,
        [&](const QByteArray& piece) {
            if (over) finding("the reader took bytes after it stopped");
            taken += piece;
        },
        [&] {
            if (over) finding("the reader stopped twice");
            over = true;
        });
    if (reply.readBufferSize() <= 0) finding("the reader left Qt's read buffer unbounded");
    QByteArray sent;
    qint64 announced = 0;
    for (qsizetype i = 2; i + 1 < bytes.size() && !reply.isFinished(); i += 2) {
        const quint8 op = quint8(bytes[i]), n = quint8(bytes[i + 1]);
        if (op < 200) {
            const QByteArray piece = QByteArray(n, char(op));
            sent += piece;
            reply.arrive(piece);
        } else if (op < 250) {
            announced = std::max<qint64>(announced, qint64(n) * 32);
            reply.announce(qint64(n) * 32);
        } else {
            reply.end();
        }
    }
    const bool tooLong = cap > 0 && (sent.size() > cap || announced > cap);
    if (over != tooLong || reply.aborted != tooLong) finding("the reader stopped where it should not, or did not where it should");
    if (cap > 0 && taken.size() > cap) finding("the reader took more than its cap");
    if (!sent.startsWith(taken)) finding("the reader took other bytes than came");
    if (!over && reply.isFinished() && taken != sent) finding("the reader lost bytes of a finished answer");
}

// A private folder for the readers that take a path: on a memory file system where there is one.
const QString& scratch() {
    static const QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/pelmor-fuzz-XXXXXX")
                                                                             : QDir::tempPath() + QStringLiteral("/pelmor-fuzz-XXXXXX"));
    static const QString path = dir.path();
    return path;
}

void writeScratch(const QString& name, QByteArrayView bytes) {
    QFile f(scratch() + u'/' + name);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes.data(), bytes.size()) != bytes.size())
        qFatal("cannot write the fuzz input to %s", qPrintable(f.fileName()));
}

// Every tensor a reader accepted: its bytes lie in the input (read in full, under AddressSanitizer) and
// match its shape.
void readTensors(const inference::TensorFile& file) {
    using inference::DType;
    for (const std::string& name : file.names()) {
        const inference::TensorView& v = file.view(name);
        std::size_t size = 1;
        switch (v.dtype) {
        case DType::f32: case DType::i32: size = 4; break;
        case DType::f16: case DType::bf16: size = 2; break;
        case DType::f64: case DType::i64: size = 8; break;
        case DType::u8: case DType::bool8: size = 1; break;
        }
        if (v.bytes / size != v.count() || v.bytes % size) finding("a tensor's bytes do not match its shape");
        static volatile unsigned sink;
        unsigned sum = 0;
        for (std::size_t i = 0; i < v.bytes; ++i) sum += v.data[i];
        sink = sink + sum; // keeps the reads
        try {
            if (file.floats(name).size() != v.count()) finding("a tensor's values do not match its shape");
        } catch (const std::runtime_error&) {
        }
    }
}

// The readers map a file: here they read the input itself, whose buffer is exactly its size, so that
// AddressSanitizer sees a read past its end.
template <typename Read>
void tensorFile(const QByteArray& bytes, Read read) {
    try {
        readTensors(read(reinterpret_cast<const unsigned char*>(bytes.constData()), std::size_t(bytes.size())));
    } catch (const std::runtime_error&) {
    }
}

void safetensorsFile(const QByteArray& bytes) {
    tensorFile(bytes, [](const unsigned char* data, std::size_t size) {
        return inference::TensorFile::fromSafetensors(nullptr, data, size, "model.safetensors");
    });
}

void checkpointFile(const QByteArray& bytes) {
    tensorFile(bytes, [](const unsigned char* data, std::size_t size) {
        return inference::TensorFile::fromPytorchCheckpoint(nullptr, data, size, "pytorch_model.bin");
    });
}

// A stored zip of the input as the checkpoint's pickle and four storages of 64 bytes, so that the
// mutations reach the pickle reader rather than the zip directory.
void checkpointPickle(const QByteArray& pickle) {
    std::vector<std::pair<std::string, std::string>> entries{{"archive/data.pkl", pickle.toStdString()}};
    for (int i = 0; i < 4; ++i) entries.emplace_back("archive/data/" + std::to_string(i), std::string(64, char(0x3f)));
    checkpointFile(QByteArray::fromStdString(test::storedZip(entries)));
}

void useTokenizer(const std::string& folder) {
    try {
        const inference::BpeTokenizer t = inference::BpeTokenizer::load(folder);
        std::vector<int> ids;
        try {
            ids = t.encode("Today we talk about graphs, 图 and 123 edges!\n  It's done.");
        } catch (const std::runtime_error&) {
        }
        for (int id = -1; id <= int(std::min<std::size_t>(t.size(), 4096)); ++id) ids.push_back(id);
        (void)t.decode(ids, INT_MAX);
        for (int id : ids) (void)t.id(t.token(id));
    } catch (const std::runtime_error&) {
    }
}

void tokenizerJson(const QByteArray& bytes) {
    QFile::remove(scratch() + QStringLiteral("/vocab.json"));
    writeScratch(QStringLiteral("tokenizer.json"), bytes);
    useTokenizer(scratch().toStdString());
}

// "vocab.json", "merges.txt" and "added_tokens.json" in turn, split at lines of "----".
void tokenizerFiles(const QByteArray& bytes) {
    QList<QByteArray> parts{QByteArray()};
    for (const QByteArray& line : bytes.split('\n')) {
        if (line == "----" && parts.size() < 3) parts.append(QByteArray());
        else parts.back() += line + '\n';
    }
    const char* names[] = {"vocab.json", "merges.txt", "added_tokens.json"};
    for (int i = 0; i < 3; ++i) {
        const QString name = QString::fromLatin1(names[i]);
        if (i < parts.size()) writeScratch(name, parts[i]);
        else QFile::remove(scratch() + u'/' + name);
    }
    useTokenizer(scratch().toStdString());
}

// A lesson of twelve sentences, a card citing them and a timed note, with the same bytes and times in
// every run: a search cache made for it once (the seeds) is valid for it in every run.
struct SearchLesson {
    QString name = QStringLiteral("2025-03-04 0910 Graphs");
    QString folder, cache;
    QString jsonPath() const { return cache + u'/' + LessonSearchIndex::cacheFileName(name); }
    QString gramsPath() const { return cache + u'/' + CompactSearchIndex::fileName(name); }
};

const SearchLesson& searchLesson() {
    static const SearchLesson lesson = [] {
        SearchLesson l;
        l.folder = scratch() + QStringLiteral("/library/") + l.name;
        l.cache = scratch() + QStringLiteral("/search");
        if (!QDir().mkpath(l.folder) || !QDir().mkpath(l.cache)) qFatal("cannot make the search lesson's folders");
        const auto id = [](int n) { return QUuid(QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'))); };
        const QDateTime at = QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc());
        std::vector<Chunk> chunks;
        QByteArray transcript;
        for (int i = 0; i < 12; ++i) {
            chunks.push_back(Chunk{id(i), 10.0 * i, 10.0 * i + 8,
                                   QStringLiteral("Sentence %1 is about graphs, each edge and \"its\" weight.").arg(i),
                                   QStringLiteral("第 %1 句讲图、每条边和它的权重。").arg(i), std::nullopt});
            transcript += encodeTranscriptLine(chunks.back()) + '\n';
        }
        NoteCard card = *Organizer::rawCard(chunks, 0);
        card.id = id(100);
        for (std::size_t p = 0; p < card.points.size(); ++p) card.points[p].id = id(200 + int(p));
        card.createdAt = at;
        LessonCanvas canvas = LessonCanvas::fresh(QStringLiteral("Graphs and their edges"));
        canvas.cards.push_back(card);
        BoardNote note;
        note.id = id(300);
        note.text = QStringLiteral("A note on edge weights");
        note.atSec = 21;
        note.createdAt = at;
        const BoardOp add{id(301), at, BoardOp::Kind::add, std::nullopt, BoardItem::note(note), std::nullopt, std::nullopt};
        const std::pair<const char*, QByteArray> files[] = {
            {"transcript.jsonl", transcript}, {"canvas.json", encodeLogLine(canvas)}, {"board.jsonl", encodeLogLine(add) + '\n'}};
        for (const auto& [name, bytes] : files) {
            const QString path = l.folder + u'/' + QString::fromLatin1(name);
            writeScratch(path.mid(scratch().size() + 1), bytes);
            const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
            if (::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) != 0) qFatal("cannot time %s", name);
        }
        return l;
    }();
    return lesson;
}

// The lesson's cache file, then its ".grams" file from its magic on ("PLMGRAM"), as the search cache of
// the lesson: listed, loaded and searched, first with the ".grams" head made over for the cache file as
// written (its tables' sums as the input holds them), then with every sum made again (its tables as a
// writer who knows the layout leaves them). Every hit is one of the lesson, holds the query, and its
// target is met once; the listing lists the lesson.
void searchCache(const QByteArray& bytes) {
    const SearchLesson& lesson = searchLesson();
    const qsizetype at = bytes.indexOf("PLMGRAM");
    const QByteArray json = at < 0 ? bytes : bytes.first(at), grams = at < 0 ? QByteArray() : bytes.sliced(at);
    for (const auto sums : {CompactSearchIndex::Sums::head, CompactSearchIndex::Sums::all}) {
        // What the last round made again is replaced by the input.
        LessonSearchIndex::clearMemory();
        writeScratch(lesson.jsonPath().mid(scratch().size() + 1), json);
        struct stat st {};
        if (::stat(QFile::encodeName(lesson.jsonPath()).constData(), &st) != 0) qFatal("the cache file is gone");
        if (at < 0) QFile::remove(lesson.gramsPath());
        else writeScratch(lesson.gramsPath().mid(scratch().size() + 1), CompactSearchIndex::resealed(grams, CompactSearchIndex::FileIdentity::of(st), sums));

        const auto listed = LessonSearchIndex::listAllNow({lesson.folder}, lesson.cache, 0, 1, 1);
        if (listed.size() != 1 || !listed[0] || listed[0]->lesson() != lesson.name) finding("the listing lost the lesson");
        const SharedCompactIndex index = LessonSearchIndex::loadCompact(lesson.folder, lesson.cache);
        if (!index) finding("the lesson has no index");
        for (const char* query : {"graphs", "\"its\"", "图", "note on", "sentence 1"}) {
            const QString q = QString::fromUtf8(query);
            for (const int perLesson : {2, 1000}) {
                const std::vector<LessonSearchIndex::Hit> hits = index->search(q, perLesson);
                if (qsizetype(hits.size()) > perLesson) finding("more hits than asked for");
                std::vector<LessonSearchIndex::Target> targets;
                for (const LessonSearchIndex::Hit& h : hits) {
                    if (h.lesson != lesson.name) finding("a hit of another lesson");
                    if (!LessonSearchIndex::normalize(h.text).contains(LessonSearchIndex::normalize(q))) finding("a hit without the query");
                    const auto target = LessonSearchIndex::Entry{h.kind, h.text, h.chunkID, h.cardID, h.pointID, h.noteID, h.sec}.target();
                    if (std::find(targets.begin(), targets.end(), target) != targets.end()) finding("two hits of one target");
                    targets.push_back(target);
                }
            }
        }
    }
}

// The seeds: the cache the program makes for the lesson (its cache file, then its ".grams" file), and
// the cache file alone.
void searchCacheSeeds(const QString& folder) {
    const SearchLesson& lesson = searchLesson();
    LessonSearchIndex::clearMemory();
    QFile::remove(lesson.jsonPath());
    QFile::remove(lesson.gramsPath());
    if (!LessonSearchIndex::loadCompact(lesson.folder, lesson.cache)) qFatal("no index made");
    QFile json(lesson.jsonPath()), grams(lesson.gramsPath());
    if (!json.open(QIODevice::ReadOnly) || !grams.open(QIODevice::ReadOnly)) qFatal("no cache made");
    const QByteArray cacheFile = json.readAll();
    const std::pair<const char*, QByteArray> seeds[] = {{"cache-and-grams", cacheFile + grams.readAll()}, {"cache-only", cacheFile}};
    for (const auto& [name, bytes] : seeds) {
        QFile out(folder + u'/' + QString::fromLatin1(name));
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size()) qFatal("cannot write %s", name);
    }
}

void commandLine(const QByteArray& bytes) {
    QStringList arguments{QStringLiteral("/usr/bin/pelmor")};
    for (const QByteArray& word : bytes.split('\n')) arguments << QString::fromUtf8(word);
    (void)parseArgs(arguments);
    (void)CommandLine::modelOptions(arguments);
    (void)Settings::parseLaunchArguments(arguments);
}

} // namespace

const std::vector<Target>& targets() {
    static const std::vector<Target> all = {
        {"log-transcript", transcriptLog, "json.dict"},
        {"log-marks", logLines<LessonMark>, "json.dict"},
        {"log-edits", logLines<CardEdit>, "json.dict"},
        {"log-recording", logLines<RecordingSegment>, "json.dict"},
        {"log-sessions", logLines<SessionEvent>, "json.dict"},
        {"log-tags", tagsLog, "json.dict"},
        {"log-insights", insightsLog, "json.dict"},
        {"log-board", boardLog, "json.dict"},
        {"log-folders", foldersLog, "json.dict"},
        {"log-vocab", vocabLog, "json.dict"},
        {"canvas", canvas, "json.dict"},
        {"organizer", organizerAnswer, "json.dict"},
        {"insights", insightsAnswer, "json.dict"},
        {"claude", claudeEnvelope, "json.dict"},
        {"translation", translationAnswer, "json.dict"},
        {"hub", hubListing, "json.dict"},
        {"hub-pages", hubPages, "json.dict"},
        {"bounded-answer", boundedAnswer, nullptr},
        {"cmdline", commandLine, "cmdline.dict"},
        {"safetensors", safetensorsFile, "json.dict"},
        {"checkpoint", checkpointFile, "pickle.dict"},
        {"pickle", checkpointPickle, "pickle.dict"},
        {"tokenizer-json", tokenizerJson, "json.dict"},
        {"tokenizer-files", tokenizerFiles, "json.dict"},
        {"search-cache", searchCache, "search-cache.dict", searchCacheSeeds},
    };
    return all;
}

const Target* find(const QString& name) {
    for (const Target& t : targets())
        if (name == QLatin1String(t.name)) return &t;
    return nullptr;
}

} // namespace pelmorfuzz
