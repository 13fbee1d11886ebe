#include "fuzz_targets.h"

#include "app/core/command_line.h"
#include "assistant/claude_gate.h"
#include "assistant/insights_request.h"
#include "assistant/organizer.h"
#include "board/board_records.h"
#include "library/library_records.h"
#include "recognition/libretranslate_service.h"
#include "recognition/whisper_hub.h"
#include "records/card_edit.h"
#include "records/chunk.h"
#include "records/codec.h"
#include "records/insight_record.h"
#include "records/lesson_store.h"
#include "records/migration.h"
#include "records/question_tags.h"
#include "records/settings.h"
#include "records/timeline.h"

#include <QUuid>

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

void logs(const QByteArray& bytes) {
    logLines<Chunk>(bytes);
    logLines<CardEdit>(bytes);
    logLines<ChunkTag>(bytes);
    logLines<LessonMark>(bytes);
    logLines<RecordingSegment>(bytes);
    logLines<SessionEvent>(bytes);
    logLines<InsightRecord>(bytes);
    logLines<BoardOp>(bytes);
    logLines<FolderOp>(bytes);
    logLines<VocabEntry>(bytes);
    // The readers' folds over what decoded.
    (void)LessonStore::foldChunks(decodeLines<Chunk>(bytes));
    const auto tags = decodeLines<ChunkTag>(bytes);
    (void)ChunkTag::resolve(tags);
    (void)InsightRecord::latest(decodeLines<InsightRecord>(bytes));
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
        {"logs", logs},
        {"canvas", canvas},
        {"organizer", organizerAnswer},
        {"insights", insightsAnswer},
        {"claude", claudeEnvelope},
        {"translation", translationAnswer},
        {"hub", hubListing},
        {"cmdline", commandLine},
    };
    return all;
}

const Target* find(const QString& name) {
    for (const Target& t : targets())
        if (name == QLatin1String(t.name)) return &t;
    return nullptr;
}

} // namespace pelmorfuzz
