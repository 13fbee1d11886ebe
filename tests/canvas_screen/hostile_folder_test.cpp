// A lesson folder (and library root) from someone else, holding symbolic and hard links at the names
// the program writes, FIFOs where it reads, a log far too large and external recording entries that
// name files which are not audio: opening the lesson (and drawing its first slide) must finish,
// writing it through the model, every writer called directly and a deck import must leave everything
// outside the folder exactly as it was, and the lesson opens read-only with its reason.
#include "lesson_open.h"
#include "open_fixture.h"

#include "records/background.h"
#include "audio/recorder.h"
#include "canvas/canvas_deck_images.h"
#include "canvas_screen/canvas_deck_import.h"
#include "canvas_screen/deck_importer.h"
#include "deck_fixtures.h"
#include "library/compact_search_index.h"
#include "library/lesson_search_index.h"
#include "library/library_store.h"
#include "records/codec.h"
#include "records/file_io.h"
#include "records/ids.h"

#include <QCryptographicHash>
#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPainter>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <set>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

using namespace pelmor;
using namespace pelmor::opentest;

namespace {

using testsupport::withinDeadline;

// Puts a symbolic link at `at`, in place of whatever was there.
void link(const QString& target, const QString& at) {
    fileio::removeTree(at);
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
}


// The largest resident size the process has had, in MiB.
long peakResidentMiB() {
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

void fifo(const QString& at) {
    fileio::removeTree(at);
    ASSERT_EQ(::mkfifo(QFile::encodeName(at).constData(), 0644), 0);
}

struct Paths {
    QString library; // the library root
    QString lesson;  // a lesson in it
    QString outside; // what nothing may change
    QString pdf;     // a one-page deck to import
    QString cache() const { return library + QStringLiteral("/search-cache"); } // the search index cache
};

// Draws the lesson's first slide as the canvas does (its stored image read, else the page made by a
// page worker from the lesson's copy and written back to a writable lesson), and waits until the
// image arrived or turned out impossible to make, and the work behind it has ended.
void drawFirstSlide(const QString& lesson, bool writable) {
    {
        CanvasDeckImages images;
        bool loaded = false;
        images.loadInBackground([&] { loaded = true; });
        images.setFolder(lesson, writable);
        QImage frame(360, 500, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&frame);
        DeckPage page;
        page.id = newUuid();
        page.index = 0;
        images.draw(page, QRectF(0, 0, 360, 500), false, false, painter);
        EXPECT_TRUE(testsupport::waitUntil([&] { return loaded; }, 60000)) << "the first slide never arrived";
    }
    backgroundPool().waitForDone();
    QCoreApplication::sendPostedEvents();
}

void externalEntry(const Paths& p, const QString& target) {
    const QByteArray line = encodeLogLine(RecordingSegment{target, 0, 30, true}) + '\n';
    ASSERT_TRUE(decktest::writeBytes(p.lesson + QStringLiteral("/recording.jsonl"), line));
}

struct HostileCase {
    const char* what;
    std::function<void(const Paths&)> plant;
    QString linked;                  // the symbolic links the read-only reason names; empty: see reason
    QString skippedExternal = {};    // the external entry that is skipped with a diagnostic
    bool entryKept = false;          // the one recording entry stays (a real audio file, or nothing to open)
    QString reason = {};             // the whole read-only reason when no symbolic link gives it; both
                                     // empty: the lesson stays writable
};

class HostileFolder : public OpenTest {
protected:
    Paths paths;

    void SetUp() override {
        OpenTest::SetUp();
        paths = {dir.filePath(QStringLiteral("library")), dir.filePath(QStringLiteral("library/lesson")),
                 dir.filePath(QStringLiteral("outside")), dir.filePath(QStringLiteral("slides.pdf"))};
        ASSERT_TRUE(decktest::writePdf(paths.pdf, {{300, 200}}));
        // An earlier run's lesson: a sentence, a card, a closed store.
        LessonFiles files(paths.lesson);
        files.add(sentence(0, 2, QStringLiteral("Eigenvalues first.")));
        files.snapshot({makeCard(QStringLiteral("特征值"))}, std::nullopt);
        files.close();

        ASSERT_TRUE(QDir().mkpath(paths.outside + QStringLiteral("/victim-dir/deep")));
        for (const auto& [name, bytes] : std::initializer_list<std::pair<const char*, QByteArray>>{
                 {"victim.txt", "keep me\n"},
                 {"victim.jsonl", "{\"mine\":1}\n"},
                 {"passwd", "root:x:0:0:root:/root:/bin/bash\n"},
                 {"fake.m4a", QByteArray("\0\0\0\x18" "ftypM4A \0\0\0\0M4A mp42", 24) + QByteArray(64, 'x')},
                 {"victim-dir/keep.txt", "inside a folder\n"},
                 {"victim-dir/deep/keep.txt", "deeper\n"}})
            ASSERT_TRUE(decktest::writeBytes(paths.outside + QLatin1Char('/') + QLatin1String(name), bytes));
        ASSERT_EQ(::mkfifo(QFile::encodeName(paths.outside + QStringLiteral("/fifo")).constData(), 0644), 0);
        ASSERT_TRUE(makeTone(paths.outside + QStringLiteral("/lecture.wav"), 0.5));
    }

    QString out(const char* name) const { return paths.outside + QLatin1Char('/') + QLatin1String(name); }
    QString in(const char* name) const { return paths.lesson + QLatin1Char('/') + QLatin1String(name); }

    // Everything a run and an import write, through the model of the opened lesson.
    void writeThroughTheModel() {
        const Chunk said = sentence(3, 5, QStringLiteral("Then eigenvectors."));
        model->document().appendChunk(said);
        model->document().setTranslation(model->chunks().size() - 1, said.id, QStringLiteral("然后是特征向量。"));
        LessonCanvas canvas = model->canvas();
        canvas.cards.push_back(makeCard(QStringLiteral("特征向量")));
        model->setCanvas(std::move(canvas));
        model->awaitCanvasWrites();
        bool finished = false;
        CanvasDeckImport::importPDF(*model, paths.pdf, [&](const std::optional<Error>&) { finished = true; });
        EXPECT_TRUE(testsupport::waitUntil([&] { return finished; }, 20000));
    }

    // Every writer of the folder called directly, as if a link had appeared after the lesson was
    // opened for writing: none may reach outside, whatever it reports.
    void writeBehindTheStore() {
        const auto attempt = [](auto body) {
            try {
                body();
            } catch (const std::exception&) {
            }
        };
        for (const QLatin1StringView name : LessonStore::lessonFiles) {
            if (name == QLatin1StringView("canvas.json")) continue;
            attempt([&] {
                const fileio::FileHandle h = LessonStore::openAppend(paths.lesson + QLatin1Char('/') + name);
                fileio::appendSyncedLine(h.fd(), "{\"written\":true}\n");
            });
        }
        int err = 0;
        fileio::openLockFile(in(".lock"), &err);
        attempt([&] { Migration::writeCanvas(LessonCanvas::fresh(QStringLiteral("T")), paths.lesson); });
        attempt([&] { fileio::atomicWrite(in("transcript.md"), "# T\n\n"); });
        attempt([&] {
            const DeckImporter::Prepared prepared = DeckImporter::prepare(paths.pdf, paths.lesson);
            try {
                DeckImporter::install(prepared, paths.lesson, LessonCanvas::fresh(QStringLiteral("T")),
                                      [&](const LessonCanvas& c) { Migration::writeCanvas(c, paths.lesson); });
            } catch (...) {
                DeckImporter::discard(prepared);
                throw;
            }
        });
        attempt([&] {
            Recorder recorder(paths.lesson, 0, 60, [](const RecordingSegment&) {}, [](const Error&) {});
            recorder.start();
            recorder.stop();
        });
        drawFirstSlide(paths.lesson, true);
        attempt([&] {
            LibraryStore library(paths.library);
            library.createHistoryFolder(QStringLiteral("物理"));
        });
        LessonSearchIndex::load(paths.lesson, paths.cache());
        LessonSearchIndex::loadCompact(paths.lesson, paths.cache());
    }
};

TEST_F(HostileFolder, NothingOutsideChangesAndTheLessonOpensReadOnly) {
    const std::vector<HostileCase> cases = {
        {"transcript log linked to a file outside",
         [&](const Paths& p) { link(out("victim.jsonl"), p.lesson + "/transcript.jsonl"); }, "transcript.jsonl"},
        {"other logs linked, one to a file, one to nowhere yet",
         [&](const Paths& p) {
             link(out("victim.txt"), p.lesson + "/marks.jsonl");
             link(out("created-through-link"), p.lesson + "/sessions.jsonl");
         },
         "marks.jsonl、sessions.jsonl"},
        {"lock linked to nowhere yet", [&](const Paths& p) { link(out("lock"), p.lesson + "/.lock"); }, ".lock"},
        {"snapshot linked", [&](const Paths& p) { link(out("victim.txt"), p.lesson + "/canvas.json"); }, "canvas.json"},
        {"snapshot temporary linked",
         [&](const Paths& p) { link(out("victim.txt"), p.lesson + "/.canvas.json.tmp-AAAAAA"); },
         ".canvas.json.tmp-AAAAAA"},
        {"Markdown transcript linked", [&](const Paths& p) { link(out("victim.txt"), p.lesson + "/transcript.md"); },
         "transcript.md"},
        {"recording segments linked, to a file and to nowhere yet",
         [&](const Paths& p) {
             link(out("segment.caf"), p.lesson + "/rec-0000.caf");
             link(out("victim.txt"), p.lesson + "/rec-0001.caf");
         },
         "rec-0000.caf、rec-0001.caf"},
        {"deck staging folder linked to a folder outside",
         [&](const Paths& p) {
             link(out("victim-dir"), p.lesson + "/" + DeckImporter::stagingPrefix + "0000");
         },
         QString(DeckImporter::stagingPrefix) + "0000"},
        {"deck and page images linked",
         [&](const Paths& p) {
             link(out("victim.txt"), p.lesson + "/deck.pdf");
             link(out("victim-dir"), p.lesson + "/deck-thumbs");
         },
         "deck-thumbs、deck.pdf"},
        {"page images linked next to a real deck",
         [&](const Paths& p) {
             QFile::copy(p.pdf, p.lesson + "/deck.pdf");
             link(out("victim-dir"), p.lesson + "/deck-thumbs");
         },
         "deck-thumbs"},
        {"library logs and lock linked, and the search cache",
         [&](const Paths& p) {
             link(out("victim.jsonl"), p.library + "/folders.jsonl");
             link(out("library-lock"), p.library + "/.library.lock");
             ASSERT_TRUE(QDir().mkpath(p.cache()));
             link(out("victim.txt"), p.cache() + '/' + LessonSearchIndex::cacheFileName(QStringLiteral("lesson")));
             link(out("victim.jsonl"), p.cache() + '/' + CompactSearchIndex::fileName(QStringLiteral("lesson")));
         },
         ""},
        {"external recording naming a password file", [&](const Paths& p) { externalEntry(p, out("passwd")); }, "",
         out("passwd")},
        {"external recording naming a FIFO", [&](const Paths& p) { externalEntry(p, out("fifo")); }, "", out("fifo")},
        {"external recording naming a folder", [&](const Paths& p) { externalEntry(p, out("victim-dir")); }, "",
         out("victim-dir")},
        {"external recording naming an MPEG-4 header without audio",
         [&](const Paths& p) { externalEntry(p, out("fake.m4a")); }, "", out("fake.m4a")},
        {"external recording naming a real audio file",
         [&](const Paths& p) { externalEntry(p, out("lecture.wav")); }, "", "", true},
        // Nothing to open: the entry stays, and the lesson still counts as made from that recording.
        {"external recording naming a file that is not there",
         [&](const Paths& p) { externalEntry(p, out("gone.m4a")); }, "", "", true},
        // Places the program reads without writing first: nothing may wait there for a writer, and nothing is
        // written to them.
        {"deck a FIFO", [&](const Paths& p) { fifo(p.lesson + "/deck.pdf"); }, "", "", false, "这节课的文件夹里有不是普通文件的名字（deck.pdf），为安全已只读打开，没有改动任何文件"},
        {"page image a FIFO",
         [&](const Paths& p) {
             QFile::copy(p.pdf, p.lesson + "/deck.pdf");
             ASSERT_TRUE(QDir().mkpath(p.lesson + "/deck-thumbs"));
             fifo(p.lesson + "/deck-thumbs/0.png");
         },
         "", "", false, "这节课的文件夹里有不是普通文件的名字（deck-thumbs/0.png），为安全已只读打开，没有改动任何文件"},
        // What a crash leaves: the segment's length is still 0, so opening measures its file.
        {"unfinished recording segment a FIFO",
         [&](const Paths& p) {
             ASSERT_TRUE(decktest::writeBytes(
                 p.lesson + "/recording.jsonl",
                 R"({"durationSec":0,"external":false,"fileName":"rec-0001.caf","startSec":0})" "\n"));
             fifo(p.lesson + "/rec-0001.caf");
         },
         "", "", true, "这节课的文件夹里有不是普通文件的名字（rec-0001.caf），为安全已只读打开，没有改动任何文件"},
        {"page image linked inside a real page-image folder",
         [&](const Paths& p) {
             ASSERT_TRUE(QDir().mkpath(p.lesson + "/deck-thumbs"));
             link(out("victim.txt"), p.lesson + "/deck-thumbs/0.png");
         },
         "deck-thumbs/0.png"},
        {"log hard-linked to a file outside",
         [&](const Paths& p) {
             fileio::removeTree(p.lesson + "/marks.jsonl");
             ASSERT_EQ(::link(QFile::encodeName(out("victim.jsonl")).constData(),
                              QFile::encodeName(p.lesson + "/marks.jsonl").constData()),
                       0);
         },
         "", "", false, "这节课的文件夹里有硬链接（marks.jsonl），为安全已只读打开，没有改动任何文件"},
        // Sparse: 3 GiB that take no room, which no lesson ever writes; reading it whole would.
        {"log of 3 GiB",
         [&](const Paths& p) {
             QFile log(p.lesson + "/marks.jsonl");
             ASSERT_TRUE(log.open(QIODevice::WriteOnly | QIODevice::Truncate));
             ASSERT_TRUE(log.resize(qint64(3) << 30));
         },
         "", "", false,
         "这节课的文件大得异常（marks.jsonl），远超任何一节课会写的大小；已只读打开，没有读入也没有改动任何文件"},
    };

    const QString pristine = dir.filePath(QStringLiteral("pristine"));
    ASSERT_TRUE(QDir().rename(paths.library, pristine));
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.what);
        fileio::removeTree(paths.library);
        ASSERT_EQ(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), pristine, paths.library}), 0);
        c.plant(paths);
        const auto before = tree(paths.outside);

        model = std::make_unique<LessonModel>(&translator, &whisper, settings);
        QString err;
        const long peakBefore = peakResidentMiB();
        // Opening and drawing the first slide, as the canvas does in its first paint.
        withinDeadline(c.what, std::chrono::seconds(60), [&] {
            err = stderrOf([&] { testsupport::openLessonAndWait(*model, paths.lesson); });
            drawFirstSlide(paths.lesson, !model->readOnly());
        });
        EXPECT_LT(peakResidentMiB() - peakBefore, 512) << "opening read a file whole that it should have refused";
        if (!c.linked.isEmpty()) {
            EXPECT_TRUE(model->readOnly());
            EXPECT_EQ(model->readOnlyReason(), QStringLiteral("这节课的文件夹里有符号链接（") + c.linked +
                                                   QStringLiteral("），为安全已只读打开，没有改动任何文件"));
        } else if (!c.reason.isEmpty()) {
            EXPECT_TRUE(model->readOnly());
            EXPECT_EQ(model->readOnlyReason(), c.reason);
        } else {
            EXPECT_FALSE(model->readOnly()) << model->readOnlyReason().toStdString();
        }
        if (!c.skippedExternal.isEmpty()) {
            EXPECT_TRUE(err.contains(QStringLiteral("[recording] 跳过外部录音条目，不是能解码的音频文件：") +
                                     c.skippedExternal + QLatin1Char('\n')))
                << err.toStdString();
        }
        EXPECT_EQ(model->recording().size(), c.entryKept ? 1u : 0u);

        writeThroughTheModel();
        model.reset();
        withinDeadline(c.what, std::chrono::seconds(120), [&] { writeBehindTheStore(); });

        EXPECT_EQ(tree(paths.outside), before);
    }
}


// Appends `head`, then `body` `times` over, then `tail` and a line feed to a file, a block at a time:
// a line of hundreds of MB without holding it.
void appendLongLine(const QString& path, const QByteArray& head, const QByteArray& body, qint64 times,
                    const QByteArray& tail) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::Append));
    ASSERT_EQ(f.write(head), head.size());
    const qint64 perBlock = qMax<qint64>(1, (qint64(1) << 20) / body.size());
    const QByteArray block = body.repeated(perBlock);
    for (qint64 left = times; left > 0; left -= perBlock) {
        const QByteArray& piece = left >= perBlock ? block : body.repeated(left);
        ASSERT_EQ(f.write(piece), piece.size());
    }
    ASSERT_EQ(f.write(tail + '\n'), tail.size() + 1);
}

qint64 folderBytes(const QString& folder) {
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) total += QFileInfo(it.next()).size();
    return total;
}

// Records no lecture reaches, in a transcript under the file size cap: one sentence of 20 MB, one
// sentence with 800,000 word timings. The lesson opens at once, read-only naming the file, with its other
// sentence, and nothing is built from them: not the window's text, not History's search index.
TEST_F(HostileFolder, RecordsPastTheBoundsOpenReadOnlyWithoutBeingBuilt) {
    struct Case {
        const char* what;
        QByteArray body;
        qint64 times;
        long peakMiB; // what the opening may add to the peak resident size: the file is read, nothing built
    };
    const std::vector<Case> cases = {
        {"a sentence of 20 MB", "a", 20'000'000, 128},
        {"a sentence with 800,000 word timings", R"({"endSec":0,"startSec":0,"text":"w"},)", 800'000, 128},
    };
    const QString pristine = dir.filePath(QStringLiteral("pristine"));
    ASSERT_TRUE(QDir().rename(paths.library, pristine));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fileio::removeTree(paths.library);
        ASSERT_EQ(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), pristine, paths.library}), 0);
        const bool timings = c.body.size() > 1;
        appendLongLine(in("transcript.jsonl"),
                       timings ? R"({"startSec":3,"endSec":5,"en":"long","zh":"","wordTimings":[)"
                               : R"({"startSec":3,"endSec":5,"zh":"","en":")",
                       c.body, c.times,
                       timings ? R"({"endSec":0,"startSec":0,"text":"w"}]})" : R"("})");

        model = std::make_unique<LessonModel>(&translator, &whisper, settings);
        const long peakBefore = peakResidentMiB();
        QElapsedTimer opening;
        withinDeadline(c.what, std::chrono::seconds(60), [&] {
            opening.start();
            testsupport::openLessonAndWait(*model, paths.lesson);
        });
        std::printf("[ measured ] %s: open %lld ms, peak +%ld MiB\n", c.what, (long long)opening.elapsed(),
                    peakResidentMiB() - peakBefore);
        EXPECT_LT(peakResidentMiB() - peakBefore, c.peakMiB);
        EXPECT_TRUE(model->readOnly());
        EXPECT_EQ(model->readOnlyReason(),
                  QStringLiteral("这节课的文件里有大得异常的记录（transcript.jsonl），远超任何一节课会写的大小；"
                                 "已只读打开，这些记录没有读入，也没有改动任何文件"));
        ASSERT_EQ(model->chunks().size(), 1u);
        EXPECT_EQ(model->chunks()[0].en, QStringLiteral("Eigenvalues first."));
        model.reset();

        // History: the search index and its cache hold the lesson without the record.
        withinDeadline(c.what, std::chrono::seconds(60), [&] {
            const LessonSearchIndex index = LessonSearchIndex::build(paths.lesson);
            for (const auto& entry : index.entries()) EXPECT_LT(entry.text.size(), 1000);
            LessonSearchIndex::loadCompact(paths.lesson, paths.cache());
        });
        EXPECT_LT(peakResidentMiB() - peakBefore, c.peakMiB);
        EXPECT_LT(folderBytes(paths.cache()), qint64(1) << 20);
        LessonSearchIndex::clearMemory();
    }
}

// Nine lesson files near their caps, 30 MiB each (lines that hold no record) and a snapshot of 15 MiB with
// a member it does not use: the opening holds the bytes of only a few of them at a time, not of all nine
// until every one is decoded.
TEST_F(HostileFolder, LargeLessonFilesAreNotAllHeldAtOnce) {
    const qint64 size = qint64(30) << 20;
    ASSERT_LT(size, LessonStore::fileLimit);
    const QByteArray line = "{\"pad\":\"" + QByteArray(1000, 'x') + "\"}\n";
    for (const QLatin1StringView name : LessonStore::lessonFiles) {
        const QString path = paths.lesson + QLatin1Char('/') + name;
        if (name == QLatin1StringView("canvas.json")) {
            const QByteArray canvas = fileBytes(path).trimmed();
            ASSERT_TRUE(canvas.startsWith('{'));
            fileio::removeTree(path);
            appendLongLine(path, "{\"pad\":\"", "x", size / 2, "\"," + canvas.mid(1));
            ASSERT_LT(QFileInfo(path).size(), LessonStore::canvasFileLimit);
            continue;
        }
        fileio::removeTree(path);
        appendLongLine(path, QByteArray(), line, size / line.size(), QByteArray());
    }
    model = std::make_unique<LessonModel>(&translator, &whisper, settings);
    const long peakBefore = peakResidentMiB();
    withinDeadline("nine large files", std::chrono::seconds(120), [&] { testsupport::openLessonAndWait(*model, paths.lesson); });
    std::printf("[ measured ] nine large files: peak +%ld MiB\n", peakResidentMiB() - peakBefore);
    EXPECT_LT(peakResidentMiB() - peakBefore, 160) << "the opening held the bytes of every file at once";
    EXPECT_EQ(model->canvas().cards.size(), 1u);
}

// The raw names of the entries of a folder.
std::set<QByteArray> rawNames(const QString& folder) {
    std::set<QByteArray> out;
    if (DIR* dir = ::opendir(QFile::encodeName(folder).constData())) {
        while (const dirent* entry = ::readdir(dir)) out.insert(QByteArray(entry->d_name));
        ::closedir(dir);
    }
    return out;
}

// A lesson from a zip made on another system, its name in GBK: History lists it, and opening it from
// there says why it cannot be opened instead of opening an empty lesson at a name made up on the way.
TEST_F(HostileFolder, ALessonNameNotInUtf8IsListedAndRefusedWithoutCreatingAnything) {
    const QByteArray raw = QFile::encodeName(paths.library) + "/2026-01-01 0900 \xca\xfd\xd1\xa7";
    ASSERT_EQ(::rename(QFile::encodeName(paths.lesson).constData(), raw.constData()), 0);
    const auto before = rawNames(paths.library);

    // Listed with its undecodable bytes kept apart (never as a name a real folder could have); the same
    // name as Qt decodes it, with replacement characters, names no folder here either.
    const QStringList listed = LibraryStore(paths.library).historyLessons();
    const QString kept = paths.library + QStringLiteral("/2026-01-01 0900 ") + QChar(0xDCCA) + QChar(0xDCFD) + QChar(0x0467);
    const QString decoded = paths.library + QStringLiteral("/2026-01-01 0900 \uFFFD\uFFFD\u0467");
    EXPECT_TRUE(listed.contains(kept)) << listed.join(u'\n').toStdString();

    for (const QString& shown : {kept, decoded}) {
        model = std::make_unique<LessonModel>(&translator, &whisper, settings);
        withinDeadline("opening a name not in UTF-8", std::chrono::seconds(60), [&] { testsupport::openLessonAndWait(*model, shown); });
        EXPECT_EQ(model->status(),
                  QStringLiteral("打开失败：课程文件夹的名字不是 UTF-8 编码，无法打开：2026-01-01 0900 \uFFFD\uFFFD\u0467"));
        EXPECT_EQ(model->store(), nullptr);
        EXPECT_EQ(rawNames(paths.library), before);
    }
}

} // namespace

namespace {

// PDFs made to stop whatever parses them: each import ends, refused with the limit that stopped it, and
// leaves nothing behind; nothing of it runs on after the refusal.
struct HostilePdf {
    const char* what;
    std::function<QByteArray()> bytes;
    QStringList texts; // the refusal says one of them
};

class HostilePdfImport : public HostileFolder, public ::testing::WithParamInterface<HostilePdf> {};

TEST_P(HostilePdfImport, IsRefusedWithTheLimitThatStoppedIt) {
    const HostilePdf& c = GetParam();
    const QString pdf = dir.filePath(QStringLiteral("hostile.pdf"));
    ASSERT_TRUE(decktest::writeBytes(pdf, c.bytes()));
    model = std::make_unique<LessonModel>(&translator, &whisper, settings);
    testsupport::openLessonAndWait(*model, paths.lesson);
    ASSERT_FALSE(model->readOnly());
    std::optional<Error> failure;
    bool finished = false;
    withinDeadline(c.what, std::chrono::seconds(280), [&] {
        CanvasDeckImport::importPDF(*model, pdf, [&](const std::optional<Error>& f) {
            failure = f;
            finished = true;
        });
        while (!finished) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    });
    ASSERT_TRUE(failure) << c.what << ": imported";
    EXPECT_TRUE(c.texts.contains(failure->description())) << failure->description().toStdString();
    EXPECT_FALSE(model->canvas().deck);
    EXPECT_TRUE(QDir(paths.lesson).entryList({QStringLiteral(".deck-import-*"), QStringLiteral("deck*")},
                                            QDir::AllEntries | QDir::Hidden | QDir::System).isEmpty());
    // No worker lives on: the process has no children left.
    EXPECT_TRUE(testsupport::waitUntil([] {
        const QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (!fileBytes(tasks.filePath(task + QStringLiteral("/children"))).trimmed().isEmpty()) return false;
        return true;
    }, 5000));
}

const int workerMiB =
    PageWorkerClient::workerAddressSpaceMiB(PageWorkerClient::importBudgetMiB, PageWorkerClient::importSetup().processes);

INSTANTIATE_TEST_SUITE_P(
    Table, HostilePdfImport,
    ::testing::Values(
        HostilePdf{"page tree containing itself", &decktest::selfContainingPageTree,
                   {QStringLiteral("无法读取 PDF：读取这个文件超出了时间上限：10 秒 CPU 时间，文件可能已损坏。未导入。")}},
        // Its memory limit, whatever a worker's share: reached well within the page's CPU time, on a loaded
        // machine too (see the window journey of the same page).
        HostilePdf{"page inflating to 1 GiB", [] { return decktest::inflatingPage(quint64(1) << 30); },
                   {QStringLiteral("讲义第 1 页无法生成缩略图（超出了内存上限：%1 MiB），未导入。").arg(workerMiB)}},
        // Few enough objects for any worker's memory, each costing a whole page of pixels.
        HostilePdf{"page of 200 000 operations filling it", [] { return decktest::manyOperationsPage(200'000); },
                   {QStringLiteral("讲义第 1 页无法生成缩略图（超出了时间上限：10 秒 CPU 时间），未导入。")}},
        HostilePdf{"a million pages", [] { return decktest::tinyPages(1'000'000); },
                   {QStringLiteral("讲义有 1000000 页，超过了能导入的 2000 页上限，未导入。")}}),
    [](const ::testing::TestParamInfo<HostilePdf>& info) { return std::to_string(info.index); });

} // namespace
