// The lesson document on its own, over a host that records what it is told: opening a stored lesson,
// who may write it, the transcript's writes and what the document reports when one fails, and the
// Markdown transcript rewritten by the lesson writer.
#include "session_fixture.h"

#include "records/codec.h"
#include "records/lesson_writer.h"

#include <QDir>

#include <sys/inotify.h>
#include <unistd.h>
#include "session/lesson_document.h"

using namespace pelmor;
using namespace pelmor::sessiontest;
using testsupport::StderrCapture;
using testsupport::waitUntil;

namespace {

// Stands in for the owner of the document: it answers nothing and keeps what it is told in call
// order, so a test can check both the wording of a report and how many came.
class RecordingHost : public LessonDocument::Host {
public:
    QStringList statuses;
    QStringList unsaved;
    // Filled only when content reported as unsaved has since been written, so an empty list means
    // no recovery has been announced yet.
    std::vector<UnsavedContent> saved;
    void showStatus(const StatusMessage& message) override { statuses << message.text(); }
    // The kind of content is dropped here; the tests tell reports apart by how their text begins
    // or ends.
    void reportUnsaved(const QString& message, UnsavedContent) override { unsaved << message; }
    void unsavedSaved(UnsavedContent what) override { saved.push_back(what); }
};

// Members are destroyed in reverse order: the document goes first, while the host it holds a
// reference to and the temporary folder it writes in still exist.
class LessonDocumentTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    RecordingHost host;
    LessonDocument document{host};

    QString folder(const QString& name = QStringLiteral("lesson")) const { return dir.path() + QLatin1Char('/') + name; }
    // An untranslated sentence of three seconds without word timings: a start of 4 gives 4 to 7.
    // Each call makes a new id, so a test keeps the returned chunk when it needs to find it again.
    static Chunk sentence(double start, const QString& en) { return {newUuid(), start, start + 3, en, {}, std::nullopt}; }
};

TEST_F(LessonDocumentTest, AStoredLessonOpensWholeAndEachOpeningIsANewGeneration) {
    const QDateTime at = QDateTime::fromSecsSinceEpoch(1741051800, Qt::UTC);
    const Chunk a = sentence(0, QStringLiteral("Any questions?"));
    {
        // This store lives only inside the block. It must be gone before the document opens the
        // folder, because a store holds the lesson's lock for its lifetime and the opening would
        // come out read-only.
        LessonStore store(folder());
        store.append(a);
        store.appendLog(SessionEvent{SessionEvent::Kind::start, 0, at}, QStringLiteral("sessions.jsonl"));
        store.appendLog(RecordingSegment{QStringLiteral("rec-0001.caf"), 0, 3, false}, QStringLiteral("recording.jsonl"));
        store.appendLog(ChunkTag{a.id, ChunkTag::Kind::question, true, ChunkTag::By::user, at}, QStringLiteral("tags.jsonl"));
    }
    EXPECT_EQ(document.store(), nullptr);
    // Generations are compared with this starting value, so the test does not depend on which
    // number a new document begins with.
    const quint64 before = document.storeGeneration();
    int storeChanges = 0;
    QObject::connect(&document, &LessonDocument::storeChanged, [&] { ++storeChanges; });

    document.open(folder());
    ASSERT_NE(document.store(), nullptr);
    EXPECT_EQ(document.storeGeneration(), before + 1);
    EXPECT_EQ(document.folderName(), QStringLiteral("lesson"));
    EXPECT_EQ(document.title(), QStringLiteral("lesson")) << "no snapshot: the folder names the lesson";
    EXPECT_FALSE(document.readOnly());
    ASSERT_EQ(document.chunks().size(), 1u);
    EXPECT_EQ(document.chunks()[0].id, a.id);
    EXPECT_EQ(document.sessionEvents().size(), 1u);
    EXPECT_EQ(document.recording().size(), 1u);
    EXPECT_TRUE(document.questionIDs().contains(a.id));

    // The same folder again: its lock is given back first (a replacement of its own), so the reopened
    // lesson is writable.
    document.open(folder());
    // One for the first opening, then two for the second: the old store given up, the new one
    // taken.
    EXPECT_EQ(document.storeGeneration(), before + 3);
    EXPECT_FALSE(document.readOnly());
    document.close();
    EXPECT_EQ(document.store(), nullptr);
    EXPECT_EQ(document.chunks().size(), 1u) << "what was loaded stays shown";
    // The signal keeps step with the generation: one for the first opening, two for the reopening,
    // one for the close, which makes four.
    EXPECT_EQ(storeChanges, 4);
}

TEST_F(LessonDocumentTest, ReadOnlyFollowsTheLockAndTheOwnersWord) {
    {
        // The lock works between two stores of one process too. With it held here, an ordinary
        // open still succeeds and shows the lesson, but read-only and with a reason to give.
        auto holder = std::make_unique<LessonStore>(folder());
        document.open(folder());
        EXPECT_TRUE(document.readOnly());
        EXPECT_FALSE(document.readOnlyReason().isEmpty());
        // Two things can make a lesson read-only, the lock and the owner's word. This takes back
        // only the owner's word, so it cannot make a lesson writable that another store has
        // locked.
        document.setReadOnly(false, {});
        EXPECT_TRUE(document.readOnly()) << "another holder keeps the lock";
        EXPECT_THROW(document.setQuestion(newUuid(), true, ChunkTag::By::user), EditFailure);
        // A fresh folder must be this process's alone: refused, and nothing changes.
        const quint64 generation = document.storeGeneration();
        const LessonStore taken(folder(QStringLiteral("taken")));
        EXPECT_THROW(document.open(folder(QStringLiteral("taken")), true), Error);
        // A refused opening must leave the lesson already open as it was. Had the old store been
        // given up before the new folder's lock was tried, the generation would have moved.
        EXPECT_EQ(document.store()->folder(), folder());
        EXPECT_EQ(document.storeGeneration(), generation);
    }
    // Both stores of the block are gone by now, so opening the folder again takes the lock. The
    // read-only state below then comes from the owner's word alone.
    document.open(folder());
    ASSERT_FALSE(document.readOnly());
    document.setReadOnly(true, QStringLiteral("存档迁移失败"));
    try {
        document.recordSession({SessionEvent::Kind::start, 0, QDateTime::currentDateTimeUtc()});
        ADD_FAILURE() << "a read-only lesson takes no session event";
    } catch (const EditFailure& e) {
        EXPECT_EQ(e.failure(), EditFailure::Case::readOnly);
        EXPECT_EQ(e.reason(), QStringLiteral("存档迁移失败"));
    }
    // Caught by the general exception type, since this refusal comes from the store and not from
    // the document's own check, which throws EditFailure as above.
    EXPECT_THROW(document.recordSegment({QStringLiteral("rec-0001.caf"), 0, 1, false}), std::exception)
        << "the store refuses it";
    document.setReadOnly(false, {});
    document.recordSession({SessionEvent::Kind::start, 0, QDateTime::currentDateTimeUtc()});
    // One line, not two: the session event refused while the lesson was read-only left nothing
    // behind in the log.
    EXPECT_EQ(logLines(folder() + QStringLiteral("/sessions.jsonl")).size(), 1);
}

TEST_F(LessonDocumentTest, TheTranscriptIsWrittenAsItGrowsAndAFailedLineIsCountedAndReported) {
    document.open(folder());
    const Chunk a = sentence(0, QStringLiteral("Heat flows."));
    // The returned value is the sentence's index, which setTranslation takes together with the id.
    // Both must match, so a translation that arrives for another sentence is turned away with
    // false, as is an index past the end.
    EXPECT_EQ(document.appendChunk(a), 0);
    EXPECT_TRUE(document.setTranslation(0, a.id, QStringLiteral("热量流动。")));
    EXPECT_FALSE(document.setTranslation(0, newUuid(), QStringLiteral("别的句子"))) << "not the sentence at 0";
    EXPECT_FALSE(document.setTranslation(5, a.id, QStringLiteral("越界")));
    const auto lines = logLines(folder() + QStringLiteral("/transcript.jsonl"));
    // The log only grows: a translation adds the whole sentence again with its Chinese text and
    // leaves the first line in place. The two calls turned away above added nothing, or there
    // would be more than two lines.
    ASSERT_EQ(lines.size(), 2) << "the sentence, then its translated line";
    EXPECT_EQ(decodeLine<Chunk>(lines[1])->zh, QStringLiteral("热量流动。"));
    LessonWriter::shared().drain(); // the Markdown transcript is rewritten by the lesson writer
    EXPECT_TRUE(fileBytes(folder() + QStringLiteral("/transcript.md")).contains("热量流动。"));
    EXPECT_EQ(document.chunks()[0].zh, QStringLiteral("热量流动。"));

    // A transcript that cannot be written: shown all the same, counted, and reported once per line.
    document.open(folder(QStringLiteral("blocked")));
    // A folder under the log's name cannot be opened for writing, so the append fails whatever
    // rights the test runs with. It is made after the opening, so that the append is what meets
    // it.
    ASSERT_TRUE(QDir().mkpath(folder(QStringLiteral("blocked")) + QStringLiteral("/transcript.jsonl/x")));
    int counted = 0;
    QObject::connect(&document, &LessonDocument::unsavedChunkCountChanged, [&] { ++counted; });
    document.appendChunk(sentence(4, QStringLiteral("Entropy grows.")));
    EXPECT_EQ(document.chunks().size(), 1u);
    EXPECT_EQ(document.unsavedChunkCount(), 1);
    EXPECT_EQ(counted, 1);
    ASSERT_EQ(host.unsaved.size(), 1);
    EXPECT_TRUE(host.unsaved[0].endsWith(QStringLiteral("已有 1 句没保存"))) << host.unsaved[0].toStdString();
    ASSERT_FALSE(host.statuses.isEmpty());
    EXPECT_TRUE(host.statuses.back().startsWith(QStringLiteral("逐字稿未能写入："))) << host.statuses.back().toStdString();

    // Another opening starts the count again.
    document.open(folder(QStringLiteral("other")));
    EXPECT_EQ(document.unsavedChunkCount(), 0);
    // Connected after the blocked lesson was opened, the counter saw two changes: 0 to 1 at the
    // failed line, and 1 back to 0 at this opening.
    EXPECT_EQ(counted, 2);
}

// A sentence as recognition commits it: a word timing per word, spread over its seconds.
Chunk lectureSentence(double start, const QString& en) {
    // Each word takes 0.4 seconds, so the end follows from the word count. The longest sentence in
    // kLecture has 22 words and lasts 8.8 seconds, which is why the tests can start one every 9
    // seconds without overlap.
    const QStringList words = en.split(QLatin1Char(' '));
    std::vector<TranscriptWordTiming> timings;
    for (int i = 0; i < words.size(); ++i) timings.push_back({words[i], start + 0.4 * i, start + 0.4 * (i + 1)});
    return {newUuid(), start, start + 0.4 * double(words.size()), en, {}, std::move(timings)};
}

// English first, Chinese second. The tests use the same index for the pair, the chunk in the
// document and the start time, so sentences are appended in this order.
const std::pair<QString, QString> kLecture[] = {
    {QStringLiteral("Heat always flows from the hotter body to the colder one until both of them reach the same temperature."),
     QStringLiteral("热量总是从较热的物体流向较冷的物体，直到两者达到相同的温度为止。")},
    {QStringLiteral("The work done on a gas raises its internal energy unless the same amount of heat leaves it at once."),
     QStringLiteral("对气体做的功会提高它的内能，除非同样多的热量立刻从气体中离开。")},
    {QStringLiteral("Entropy in an isolated system never decreases, which is why a broken cup does not put itself back together."),
     QStringLiteral("孤立系统的熵从不减少，这就是为什么摔碎的杯子不会自己重新拼合起来的原因。")},
    {QStringLiteral("So when we write the first law, we count the heat added to the system and the work done by it separately."),
     QStringLiteral("所以写热力学第一定律时，我们把加给系统的热量和系统对外做的功分开计算。")},
};

// Counts the files that took the name "transcript.md" in a folder (each rewrite renames one there). The
// moves away are watched too: inotify merges an event into an identical one just before it.
class MarkdownReplacements {
public:
    // Non-blocking, so that count() can read until nothing is left and return instead of waiting
    // for the next event. If inotify cannot be set up the descriptor is negative, which watching()
    // reports and a test must check before it trusts a count of zero.
    explicit MarkdownReplacements(const QString& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) inotify_add_watch(fd_, QFile::encodeName(folder).constData(), IN_MOVED_FROM | IN_MOVED_TO);
    }
    ~MarkdownReplacements() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool watching() const { return fd_ >= 0; }
    // The replacements since the last call.
    int count() {
        int seen = 0;
        // The kernel writes whole event records into this buffer and they are read in place, so it
        // needs the alignment of the record type.
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // A replacement is a move into the folder under exactly this name; the temporary
                // file's move away is read but not counted. The length is checked first because an
                // event may carry no name.
                if ((event->mask & IN_MOVED_TO) && event->len && qstrcmp(event->name, "transcript.md") == 0) ++seen;
                // Records vary in size: the fixed header is followed by len bytes of name, padding
                // included, so the next one starts after both.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        return seen;
    }

private:
    int fd_;
};

TEST_F(LessonDocumentTest, TranslationsWhileTheWriterIsHeldRewriteTheMarkdownOnceWholeAndCurrentOnceReleased) {
    document.open(folder());
    document.setTitle(QStringLiteral("Thermodynamics, lecture 4"));
    for (std::size_t i = 0; i < std::size(kLecture); ++i) document.appendChunk(lectureSentence(9.0 * double(i), kLecture[i].first));
    const QString md = folder() + QStringLiteral("/transcript.md");
    // Gives a finished Markdown file to compare with later. Without the drain, this rewrite could
    // still be waiting when the watch starts and would be counted as one of the later ones.
    ASSERT_TRUE(document.setTranslation(0, document.chunks()[0].id, kLecture[0].second));
    LessonWriter::shared().drain();
    const QByteArray first = fileBytes(md);
    ASSERT_TRUE(first.contains(kLecture[0].second.toUtf8()));

    MarkdownReplacements replacements(folder());
    ASSERT_TRUE(replacements.watching());
    // Optional so that the test can end the hold partway through with reset(), rather than at the
    // end of the scope.
    std::optional<LessonWriter::Hold> hold(LessonWriter::shared().hold());
    for (std::size_t i = 1; i < std::size(kLecture); ++i)
        ASSERT_TRUE(document.setTranslation(i, document.chunks()[i].id, kLecture[i].second));
    // Taken before the next lesson is opened, since chunks() and title() then belong to that one.
    // Title and sentences are the ones the waiting rewrite has to produce.
    const QByteArray current = TranscriptMarkdown(document.chunks()).snapshot(document.title()).text();
    // Another lesson opened meanwhile: the rewrite holds the lesson left until it ran.
    document.open(folder(QStringLiteral("next")));
    EXPECT_EQ(fileBytes(md), first) << "transcript.md was rewritten on the thread the translations landed on";
    EXPECT_EQ(replacements.count(), 0);

    // The hold goes before the drain, which waits for the very work the hold keeps back.
    hold.reset();
    LessonWriter::shared().drain();
    EXPECT_EQ(fileBytes(md), current);
    EXPECT_TRUE(current.contains(kLecture[3].second.toUtf8()));
    // Three translations were given, for sentences 1 to 3, but a rewrite still waiting covers
    // those that follow, so the file is replaced once.
    EXPECT_EQ(replacements.count(), 1) << "the translations given while the writer was held";
    // The temporary names begin with a dot, so without the Hidden filter the listing would be
    // empty even if one had been left behind.
    EXPECT_EQ(QDir(folder()).entryList({QStringLiteral(".transcript.md.tmp-*")}, QDir::Files | QDir::Hidden), QStringList());
    EXPECT_TRUE(host.unsaved.isEmpty()) << host.unsaved.join(QLatin1Char('\n')).toStdString();
}

TEST_F(LessonDocumentTest, AMarkdownRewriteThatFailsOnTheWriterIsReportedOncePerCauseNamingALessonLeft) {
    struct Case {
        const char* name;
        bool leave; // another lesson opened before the writer ran
        QString shown;
    };
    const Case cases[] = {
        {"the lesson open", false, QStringLiteral("Markdown 逐字稿写不进去（")},
        {"a lesson left", true, QStringLiteral("上一节课「blocked-1」：Markdown 逐字稿写不进去（")},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The host serves both cases, so the first case's report has to go before the second one
        // counts its own.
        host.unsaved.clear();
        // The first case gets blocked-0 and the second blocked-1, the name that the expected text
        // of the second case spells out.
        const QString name = QStringLiteral("blocked-%1").arg(n++);
        document.open(folder(name));
        // A folder in the file's place: the gate lets the rewrite through, the replacement fails.
        ASSERT_TRUE(QDir().mkpath(folder(name) + QStringLiteral("/transcript.md/kept")));
        StderrCapture err;
        {
            // Keeps the writer still until both translations are in and, in the second case, the
            // other lesson is open. The failure then surely happens after the lesson was left.
            const LessonWriter::Hold hold = LessonWriter::shared().hold();
            for (std::size_t i = 0; i < 2; ++i) {
                document.appendChunk(lectureSentence(9.0 * double(i), kLecture[i].first));
                ASSERT_TRUE(document.setTranslation(i, document.chunks()[i].id, kLecture[i].second));
            }
            if (c.leave) document.open(folder(QStringLiteral("next")));
        }
        LessonWriter::shared().drain();
        // The drain only waits for the writer's work; the report reaches the host through this
        // thread's event loop, which has to run before it can be seen.
        ASSERT_TRUE(waitUntil([&] { return !host.unsaved.isEmpty(); }, 10000));
        // A later rewrite failing for the same cause.
        if (!c.leave) {
            document.appendChunk(lectureSentence(18, kLecture[2].first));
            ASSERT_TRUE(document.setTranslation(2, document.chunks()[2].id, kLecture[2].second));
            LessonWriter::shared().drain();
        }
        // Gives a second report, if the later rewrite had sent one, the chance to arrive before
        // the count below is checked.
        QCoreApplication::processEvents();
        const QString log = QString::fromUtf8(err.finish());
        ASSERT_EQ(host.unsaved.size(), 1) << host.unsaved.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(host.unsaved[0].startsWith(c.shown)) << host.unsaved[0].toStdString();
        EXPECT_EQ(log.count(QStringLiteral("[store] transcript.md 写入失败：")), 1) << log.toStdString();
        EXPECT_TRUE(QFileInfo(folder(name) + QStringLiteral("/transcript.md/kept")).isDir()) << "the folder in its place stays";
    }
}

// A rewrite that failed is given again by itself after a while: once the disk takes it, the transcript
// holds every translation and the problem goes from the bar, without another sentence.
TEST_F(LessonDocumentTest, AMarkdownRewriteThatFailedIsGivenAgainAndItsProblemGoesOnceItLands) {
    document.open(folder(QStringLiteral("blocked")));
    const QString md = folder(QStringLiteral("blocked")) + QStringLiteral("/transcript.md");
    ASSERT_TRUE(QDir().mkpath(md + QStringLiteral("/kept")));
    StderrCapture err;
    for (std::size_t i = 0; i < 2; ++i) {
        document.appendChunk(lectureSentence(9.0 * double(i), kLecture[i].first));
        ASSERT_TRUE(document.setTranslation(i, document.chunks()[i].id, kLecture[i].second));
    }
    ASSERT_TRUE(waitUntil([&] { return !host.unsaved.isEmpty(); }, 10000));
    EXPECT_TRUE(host.saved.empty());
    // Removed only after the failure was reported, so the first attempt is known to have failed.
    // Nothing is appended or translated from here on, so a file that appears comes from a retry.
    ASSERT_TRUE(QDir(md).removeRecursively());
    // The document's own retry delay applies here, hence the longer limit than for the first
    // report.
    ASSERT_TRUE(waitUntil([&] { return !host.saved.empty(); }, 20000)) << "the rewrite was never given again";
    EXPECT_EQ(host.saved, std::vector<UnsavedContent>{UnsavedContent::markdown});
    EXPECT_TRUE(fileBytes(md).contains(kLecture[1].second.toUtf8()));
    const QString log = QString::fromUtf8(err.finish());
    // However many attempts failed before the folder was removed, the log tells the failure once
    // and the recovery once, and the host heard of one problem.
    EXPECT_EQ(log.count(QStringLiteral("[store] transcript.md 写入失败：")), 1) << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("[store] transcript.md 已写入")), 1) << log.toStdString();
    EXPECT_EQ(host.unsaved.size(), 1) << host.unsaved.join(QLatin1Char('\n')).toStdString();
}

} // namespace
