// The search index's reader of transcript lines: whatever it takes, the lesson's own reader takes the
// same way (word timings aside), over the lines the program writes, their corner cases and damaged
// copies of them; and it takes the lines the program writes, which is what makes it worth having.
#include "library/sentence_line.h"
#include "lecture_library.h"
#include "library_test_util.h"

#include "records/codec.h"
#include "records/migration.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace pelmor;

namespace {

// Decodes the line with the general codec, then clears the word timings, so that agrees() can
// compare whole chunks. A sentence whose line carries timings would otherwise differ from what
// readSentenceLine gives for that field alone.
std::optional<Chunk> generalReader(QByteArrayView line) {
    std::optional<Chunk> chunk = decodeLogLine<Chunk>(line);
    if (chunk) chunk->wordTimings.reset();
    return chunk;
}

// What this reader takes, the general reader takes the same; false when it took something else.
::testing::AssertionResult agrees(const QByteArray& line) {
    const std::optional<Chunk> fast = readSentenceLine(line);
    // A refusal counts as agreement, so this check is one-sided: a reader that refused every line
    // would pass it. That is why each test also asserts, or counts, what readSentenceLine takes.
    if (!fast) return ::testing::AssertionSuccess();
    const std::optional<Chunk> general = generalReader(line);
    if (!general) return ::testing::AssertionFailure() << "taken, but the general reader refuses: " << line.toStdString();
    // Equal to the bit: a minus zero is no zero in a file written again.
    if (*general != *fast || std::signbit(general->startSec) != std::signbit(fast->startSec) ||
        std::signbit(general->endSec) != std::signbit(fast->endSec))
        return ::testing::AssertionFailure() << "taken otherwise than the general reader: " << line.toStdString() << "\n  en "
                                             << fast->en.toStdString() << " | " << general->en.toStdString() << "\n  start "
                                             << fast->startSec << " | " << general->startSec;
    return ::testing::AssertionSuccess();
}

} // namespace

// Two sources of written lines: a whole transcript made by the test library, then single lines
// encoded here with harder texts. Both must be taken, not merely agreed on.
TEST(SentenceLine, TakesWhatTheProgramWritesAsTheGeneralReaderDoes) {
    QTemporaryDir tmp;
    libtest::LectureShape shape;
    shape.sentences = 40;
    const QString folder = libtest::writeLecture(tmp.path(), 3, shape);
    QFile file(folder + "/transcript.jsonl");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    int lines = 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // A line feed at the end of the file leaves an empty last piece after the split, which is
        // no sentence.
        if (line.isEmpty()) continue;
        ++lines;
        // Asserted apart from agrees(), which would let a refused line through.
        ASSERT_TRUE(readSentenceLine(line)) << line.toStdString();
        EXPECT_TRUE(agrees(line));
    }
    // Equals shape.sentences, one line to a sentence. Without the count, an empty file would skip
    // the loop and pass.
    EXPECT_EQ(lines, 40);

    // Texts that need escapes, an id the line does not hold, no timings or an empty list of them.
    Chunk c{QUuid::createUuid(), 12.5, 14.25, "He said \"x/y\" \\ then\nleft\t", "他说：\u201c好\u201d", std::nullopt};
    // Three states of the same sentence: timings absent, present but empty, and present with two
    // words. The second optional holds a value, an empty vector, so it is not the same as the
    // first.
    for (const std::optional<std::vector<TranscriptWordTiming>>& timings :
         {std::optional<std::vector<TranscriptWordTiming>>{}, std::optional(std::vector<TranscriptWordTiming>{}),
          std::optional(std::vector<TranscriptWordTiming>{{"He", 12.5, 12.7}, {"said", 12.8, 13.0}})}) {
        c.wordTimings = timings;
        const QByteArray line = encodeTranscriptLine(c);
        ASSERT_TRUE(readSentenceLine(line)) << line.toStdString();
        EXPECT_TRUE(agrees(line));
    }
}

TEST(SentenceLine, CornersAreTakenAsTheGeneralReaderTakesThemOrLeftToIt) {
    // Key and value together, without braces or commas, so that a case can splice it in at any
    // place in the object, or leave it out.
    const QByteArray id = "\"id\":\"6F1B0C2A-3E4D-4B5A-9C8D-7E6F5A4B3C2D\"";
    const struct {
        const char* what;
        QByteArray line;
        // False pins only this reader's refusal. agrees() then returns before the general reader
        // runs, so the table does not say whether that one would take the line.
        bool taken; // by this reader (the general reader decides the others)
    } cases[] = {
        {"no id", R"({"startSec":1,"endSec":2,"en":"a","zh":""})", true},
        {"a null id", R"({"id":null,"startSec":1,"endSec":2,"en":"a","zh":""})", true},
        {"keys in another order, spaces around", " { \"zh\" : \"\" , \"en\":\"a\",\"endSec\":2, " + id + ",\"startSec\":1 } ", true},
        {"members it does not read", "{" + id + R"(,"startSec":1,"endSec":2,"en":"a","zh":"","x":[{"y":[1,true,null]},-2.5e3])" + "}", true},
        {"minus zero", "{" + id + R"(,"startSec":-0,"endSec":2,"en":"a","zh":""})", false},
        {"minus zero, a fraction", "{" + id + R"(,"startSec":1,"endSec":-0.0e7,"en":"a","zh":""})", false},
        {"exponents and fractions", "{" + id + R"(,"startSec":1.5E+1,"endSec":0.1e-0,"en":"a","zh":""})", true},
        {"a large integer", "{" + id + R"(,"startSec":123456789012345678901234567890,"endSec":2,"en":"a","zh":""})", true},
        {"an escaped letter", "{" + id + R"(,"startSec":1,"endSec":2,"en":"caf\u00e9","zh":""})", true},
        {"an escaped pair", "{" + id + R"(,"startSec":1,"endSec":2,"en":"\ud83d\ude00","zh":""})", false},
        {"an escaped key", "{" + id + R"(,"startSec":1,"endSec":2,"e\u006e":"a","zh":""})", false},
        {"a key twice", "{" + id + R"(,"startSec":1,"endSec":2,"en":"a","en":"b","zh":""})", false},
        {"a timing's key twice", "{" + id + R"(,"startSec":1,"endSec":2,"en":"a","zh":"","wordTimings":[{"text":"a","startSec":1,"startSec":2,"endSec":2}]})", false},
        {"a timing without its end", "{" + id + R"(,"startSec":1,"endSec":2,"en":"a","zh":"","wordTimings":[{"text":"a","startSec":1}]})", false},
        {"a timing of a number", "{" + id + R"(,"startSec":1,"endSec":2,"en":"a","zh":"","wordTimings":[{"text":1,"startSec":1,"endSec":2}]})", false},
        {"a null timing", "{" + id + R"(,"startSec":1,"endSec":2,"en":"a","zh":"","wordTimings":[null]})", false},
        {"timings of null", "{" + id + R"(,"startSec":1,"endSec":2,"en":"a","zh":"","wordTimings":null})", true},
        {"no translation", "{" + id + R"(,"startSec":1,"endSec":2,"en":"a"})", false},
        {"a null start", "{" + id + R"(,"startSec":null,"endSec":2,"en":"a","zh":""})", false},
        {"a start in text", "{" + id + R"(,"startSec":"1","endSec":2,"en":"a","zh":""})", false},
        {"an infinite start", "{" + id + R"(,"startSec":1e999,"endSec":2,"en":"a","zh":""})", false},
        {"a leading zero", "{" + id + R"(,"startSec":01,"endSec":2,"en":"a","zh":""})", false},
        {"a plus sign", "{" + id + R"(,"startSec":+1,"endSec":2,"en":"a","zh":""})", false},
        {"a bare fraction", "{" + id + R"(,"startSec":.5,"endSec":2,"en":"a","zh":""})", false},
        {"no id but a bad one", R"({"id":"nope","startSec":1,"endSec":2,"en":"a","zh":""})", false},
        {"a raw line feed in a text", "{" + id + ",\"startSec\":1,\"endSec\":2,\"en\":\"a\nb\",\"zh\":\"\"}", false},
        {"not UTF-8", "{" + id + ",\"startSec\":1,\"endSec\":2,\"en\":\"a\xff\",\"zh\":\"\"}", false},
        {"something after it", "{" + id + R"(,"startSec":1,"endSec":2,"en":"a","zh":""} x)", false},
        {"cut short", "{" + id + R"(,"startSec":1,"endSec":2,"en":"a","zh":")", false},
        {"an array", R"([1,2])", false},
        {"a text past the bounds",
         "{" + id + ",\"startSec\":1,\"endSec\":2,\"en\":\"" + QByteArray(record_bounds::text + 1, 'a') + "\",\"zh\":\"\"}", false},
    };
    // EXPECT rather than ASSERT, so one failing case does not hide those after it; c.what names
    // the case in the output.
    for (const auto& c : cases) {
        EXPECT_EQ(readSentenceLine(c.line).has_value(), c.taken) << c.what;
        EXPECT_TRUE(agrees(c.line)) << c.what;
    }
    // Agreement shows only that both readers give the same id. This pins the value too: a line
    // without an id gets the one derived from its start and its English text, here 1.5 and "a".
    EXPECT_EQ(readSentenceLine(R"({"startSec":1.5,"endSec":2,"en":"a","zh":""})")->id, Migration::derivedChunkID(1.5, "a"));
}

// Lines damaged a byte at a time (a quote, a bracket, a digit, a backslash, a byte that is no UTF-8,
// one left out or one put in): what this reader takes of them, the general reader takes the same way.
TEST(SentenceLine, DamagedLinesAreNeverTakenOtherwiseThanByTheGeneralReader) {
    // The sentence offers damage many places to land: escaped quotes, three-byte UTF-8 characters,
    // fractions, and a nested array of timings.
    Chunk c{QUuid::createUuid(), 61.25, 64.5, "The entropy of a closed system \"never\" decreases.", "封闭系统的熵从不减少。",
            std::vector<TranscriptWordTiming>{{"The", 61.25, 61.4}, {"entropy", 61.45, 61.9}, {"of", 61.95, 62.0}}};
    const QByteArray line = encodeTranscriptLine(c);
    // A plain array with no terminating zero, so sizeof is exactly the number of pieces. 0x80 is a
    // UTF-8 continuation byte and 0xE4 the lead of a three-byte character; either one alone is
    // malformed.
    const char pieces[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '9', '-', '.', 'e', 'E', '+', ' ', 'n', 'u',
                           't', '/', char(0x80), char(0xE4), '\n', 'x'};
    // A fixed seed, and remainders instead of the standard distributions, whose results differ
    // between libraries, give the same damage everywhere. The generator runs on from round to
    // round, so repeating a round means replaying those before it.
    std::mt19937 rng(5);
    int taken = 0;
    for (int round = 0; round < 20000; ++round) {
        QByteArray damaged = line;
        // One to three edits, each made on the result of the one before, so a later edit can hit a
        // piece just put in.
        for (int edits = 1 + int(rng() % 3); edits > 0; --edits) {
            // The size is read again for each edit because removing and inserting change it. It
            // cannot reach zero, since at most three bytes leave a much longer line.
            const qsizetype at = qsizetype(rng() % std::uint32_t(damaged.size()));
            const char piece = pieces[rng() % sizeof pieces];
            switch (rng() % 3) {
            case 0: damaged[at] = piece; break;
            case 1: damaged.remove(at, 1); break;
            // Inserts before the byte at this position, so nothing is ever added after the last
            // byte.
            default: damaged.insert(at, piece); break;
            }
        }
        // The bool adds 0 or 1, counting the lines taken.
        taken += readSentenceLine(damaged).has_value();
        ASSERT_TRUE(agrees(damaged)) << "round " << round;
    }
    // Keeps the loop from passing on refusals alone: over 1000 of the 20000 lines, more than one
    // in twenty, must really have been compared with the general reader.
    EXPECT_GT(taken, 1000) << "some damaged lines are still sentences";
}
