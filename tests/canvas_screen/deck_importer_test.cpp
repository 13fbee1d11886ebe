// The slide-deck importer on real files: the layout of an imported deck, the page images, the refusals
// and the clean-up after every failure.
#include "canvas_screen/deck_importer.h"
#include "deck_fixtures.h"

#include "canvas/page_thumbnails.h"
#include "records/file_io.h"
#include "records/ids.h"
#include "records/migration.h"

#include <QDir>
#include <QSet>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPageSize>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pelmor;
using Case = DeckImporter::Failure::Case;

namespace {

QByteArray bytesOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class DeckImport : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString lesson;
    QUuid cursor = newUuid();
    LessonCanvas canvas = LessonCanvas::fresh(QStringLiteral("线性代数"));

    void SetUp() override {
        lesson = dir.filePath(QStringLiteral("2026-03-04 0930 线性代数"));
        ASSERT_TRUE(QDir().mkpath(lesson));
        Migration::writeCanvas(canvas, lesson, cursor);
    }
    QString source(const QString& name) const { return dir.filePath(name); }
    QString inLesson(const QString& name) const { return QDir(lesson).filePath(name); }
    QStringList stagingFolders() const {
        return QDir(lesson).entryList({QStringLiteral(".deck-import-*")}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    // The deck moved in, its snapshot saved as the lesson writer saves it (keeping the file's cursor).
    LessonCanvas install(const DeckImporter::Prepared& prepared, LessonCanvas with) const {
        return DeckImporter::install(prepared, lesson, std::move(with),
                                     [this](const LessonCanvas& c) { Migration::writeCanvas(c, lesson); });
    }
    QJsonObject canvasFile() const { return QJsonDocument::fromJson(bytesOf(inLesson(QStringLiteral("canvas.json")))).object(); }

    std::optional<DeckImporter::Failure> prepareFailure(const QString& file) {
        try {
            DeckImporter::prepare(file, lesson);
        } catch (const DeckImporter::Failure& f) {
            return f;
        }
        return std::nullopt;
    }
};

} // namespace

TEST(PageThumbnails, PagesFitTwelveHundredPixelsKeepingTheirShape) {
    const struct {
        QSizeF points;
        QSize pixels;
    } cases[] = {
        {{595, 842}, {848, 1200}},  // A4 portrait
        {{960, 540}, {1200, 675}},  // 16:9 slide
        {{1200, 1200}, {1200, 1200}},
        {{100, 50}, {1200, 600}},   // small pages are enlarged
        {{5000, 1}, {1200, 1}},     // never below one pixel
        {{0, 100}, {}},
        {{-5, 100}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(PageThumbnails::fittedSize(c.points), c.pixels) << c.points.width();
}

TEST(PageThumbnails, PageImagesAreTheRenderedPageOnWhiteWithoutAlpha) {
    // Pixels as the renderer leaves them, from transparent to opaque, one column each; every row the
    // same (the rows are filtered against the row above).
    const QColor colours[] = {{0, 0, 0, 0}, {200, 30, 90, 64}, {255, 0, 0, 128}, {10, 120, 250, 200}, {40, 50, 60, 255}};
    constexpr int columns = int(std::size(colours)), rows = 4;
    QImage straight(columns, rows, QImage::Format_ARGB32);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x) straight.setPixelColor(x, y, colours[x]);
    for (const QImage::Format format : {QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied}) {
        const auto png = PageThumbnails::encode(straight.convertToFormat(format));
        ASSERT_TRUE(png) << format;
        const QImage decoded = QImage::fromData(*png, "PNG");
        ASSERT_EQ(decoded.size(), straight.size()) << format;
        EXPECT_FALSE(decoded.hasAlphaChannel()) << format;
        for (int x = 0; x < columns; ++x) {
            QImage onWhite(1, 1, QImage::Format_RGB32);
            onWhite.fill(Qt::white);
            QPainter(&onWhite).fillRect(0, 0, 1, 1, colours[x]);
            const QRgb want = onWhite.pixel(0, 0);
            for (int y = 0; y < rows; ++y) {
                const QRgb got = decoded.pixel(x, y);
                EXPECT_LE(std::abs(qRed(got) - qRed(want)), 1) << format << " column " << x << " row " << y;
                EXPECT_LE(std::abs(qGreen(got) - qGreen(want)), 1) << format << " column " << x << " row " << y;
                EXPECT_LE(std::abs(qBlue(got) - qBlue(want)), 1) << format << " column " << x << " row " << y;
            }
        }
    }
    EXPECT_FALSE(PageThumbnails::encode(QImage()));
}

TEST_F(DeckImport, AnImportedDeckHasItsCopyPageImagesAndCanvasEntry) {
    const QString pdf = source(QStringLiteral("slides.pdf"));
    ASSERT_TRUE(decktest::writePdf(pdf, {{960, 540}, {595, 842}, {960, 540}}));

    const DeckImporter::Prepared prepared = DeckImporter::prepare(pdf, lesson);
    EXPECT_TRUE(QFileInfo(prepared.directory).fileName().startsWith(QStringLiteral(".deck-import-")));
    EXPECT_EQ(QFileInfo(prepared.directory).fileName().size(), 13 + 36);
    EXPECT_EQ(QFileInfo(prepared.directory).fileName().mid(13), QFileInfo(prepared.directory).fileName().mid(13).toUpper());
    EXPECT_FALSE(QFile::exists(inLesson(QStringLiteral("deck.pdf")))) << "nothing in place before install";

    const LessonCanvas installed = install(prepared, canvas);
    DeckImporter::discard(prepared);

    EXPECT_EQ(bytesOf(inLesson(QStringLiteral("deck.pdf"))), bytesOf(pdf)) << "byte-for-byte";
    const QStringList thumbs = QDir(inLesson(QStringLiteral("deck-thumbs"))).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(thumbs, (QStringList{"0.png", "1.png", "2.png"}));
    const QSize expected[] = {{1200, 675}, {848, 1200}, {1200, 675}};
    for (int i = 0; i < 3; ++i) {
        const QByteArray png = bytesOf(inLesson(QStringLiteral("deck-thumbs/%1.png").arg(i)));
        EXPECT_TRUE(png.startsWith("\x89PNG"));
        const QImage image = QImage::fromData(png);
        EXPECT_EQ(image.size(), expected[i]) << i;
        EXPECT_EQ(image.pixelColor(2, 2), QColor(Qt::white)) << "page background composited onto white";
        EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 2).blue(), 200) << "page content drawn";
    }

    ASSERT_TRUE(installed.deck);
    EXPECT_EQ(installed.deck->fileName, "deck.pdf");
    EXPECT_EQ(installed.deck->pageCount, 3);
    ASSERT_EQ(installed.deck->pages.size(), 3u);
    const QJsonObject file = canvasFile();
    const QJsonObject deck = file.value(QStringLiteral("deck")).toObject();
    EXPECT_EQ(deck.value(QStringLiteral("fileName")).toString(), "deck.pdf");
    EXPECT_EQ(deck.value(QStringLiteral("pageCount")).toInt(), 3);
    const QJsonArray pages = deck.value(QStringLiteral("pages")).toArray();
    ASSERT_EQ(pages.size(), 3);
    QSet<QString> ids;
    for (int i = 0; i < 3; ++i) {
        const QJsonObject page = pages[i].toObject();
        EXPECT_EQ(page.value(QStringLiteral("index")).toInt(), i);
        EXPECT_FALSE(page.contains(QStringLiteral("x")));
        EXPECT_FALSE(page.contains(QStringLiteral("y")));
        ids.insert(page.value(QStringLiteral("id")).toString());
    }
    EXPECT_EQ(ids.size(), 3);
    EXPECT_EQ(Migration::readJournalCursor(lesson), cursor) << "journal cursor unchanged";
    EXPECT_TRUE(stagingFolders().isEmpty());
}

TEST_F(DeckImport, ALongDeckMadeOnSeveralThreadsKeepsEveryPageInItsPlace) {
    // Each page's band has a colour of its own, so a page image written under another page's number
    // shows. More pages than threads, so threads take several pages each.
    constexpr int pages = 3 * PageWorkerClient::maxProcesses + 1;
    const QString pdf = source(QStringLiteral("long.pdf"));
    const auto bandColour = [](int page) { return QColor(page * 7 % 256, 60, 200); };
    ASSERT_TRUE(decktest::writePdf(pdf, std::vector<QSizeF>(pages, QSizeF(320, 180)), [&](QPainter& p, int i, QSizeF) {
        p.fillRect(QRectF(80, 60, 160, 60), bandColour(i));
    }));
    std::mutex reportsMutex;
    std::vector<int> reports;
    const DeckImporter::Prepared prepared = DeckImporter::prepare(pdf, lesson, {}, [&](int done, int total) {
        EXPECT_EQ(total, pages);
        std::lock_guard lock(reportsMutex);
        reports.push_back(done);
    });
    install(prepared, canvas);
    DeckImporter::discard(prepared);

    for (int i = 0; i < pages; ++i) {
        const QImage image(inLesson(QStringLiteral("deck-thumbs/%1.png").arg(i)));
        ASSERT_FALSE(image.isNull()) << i;
        EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 2), bandColour(i)) << "page " << i;
    }
    // One report per finished page, each count once, ending at the page count.
    std::sort(reports.begin(), reports.end());
    std::vector<int> expected(pages);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(reports, expected);
}

TEST_F(DeckImport, StoppingBetweenPagesEndsWithLessonChangedAndLeavesNothing) {
    const QString pdf = source(QStringLiteral("slides.pdf"));
    ASSERT_TRUE(decktest::writePdf(pdf, std::vector<QSizeF>(20, QSizeF(960, 540))));
    std::atomic<int> asked{0};
    try {
        DeckImporter::prepare(pdf, lesson, [&] { return ++asked > 5; });
        FAIL() << "the preparation went on after stop";
    } catch (const DeckImporter::Failure& f) {
        EXPECT_EQ(f.failure(), Case::lessonChanged);
    }
    EXPECT_TRUE(stagingFolders().isEmpty());
    EXPECT_FALSE(QFile::exists(inLesson(QStringLiteral("deck-thumbs"))));
}

TEST_F(DeckImport, UnreadablePdfsAreRefusedAndLeaveNothingBehind) {
    const struct {
        const char* name;
        QByteArray bytes;
    } files[] = {
        {"encrypted.pdf", decktest::encryptedPdf()},
        {"notes.pdf", QByteArray("These are not slides.\n")},
        {"empty.pdf", QByteArray()},
    };
    for (const auto& f : files) {
        const QString path = source(QString::fromUtf8(f.name));
        ASSERT_TRUE(decktest::writeBytes(path, f.bytes));
        const auto failure = prepareFailure(path);
        ASSERT_TRUE(failure) << f.name;
        EXPECT_EQ(failure->failure(), Case::invalidPDF) << f.name;
        EXPECT_EQ(failure->description(), "无法读取 PDF：文件损坏、已加密或没有页面。请先解锁并导出 PDF。");
        EXPECT_TRUE(stagingFolders().isEmpty()) << f.name;
    }
    // A file that is not there is the file system's error, not a PDF failure.
    EXPECT_THROW(DeckImporter::prepare(source(QStringLiteral("missing.pdf")), lesson), Error);
    EXPECT_TRUE(stagingFolders().isEmpty());
}

TEST_F(DeckImport, ALessonWithADeckOrDeckFilesRefusesAnother) {
    const QString pdf = source(QStringLiteral("slides.pdf"));
    ASSERT_TRUE(decktest::writePdf(pdf, {{960, 540}}));
    const QByteArray before = bytesOf(inLesson(QStringLiteral("canvas.json")));

    LessonCanvas withDeck = canvas;
    withDeck.deck = LessonDeck{};
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("other"))));
    const struct {
        const char* name;
        std::function<void()> arrange;
        LessonCanvas canvas;
    } cases[] = {
        {"deck in the canvas", [] {}, withDeck},
        {"deck-thumbs in the folder", [&] { QDir().mkpath(inLesson(QStringLiteral("deck-thumbs"))); }, canvas},
        {"deck.pdf in the folder", [&] {
             QDir(inLesson(QStringLiteral("deck-thumbs"))).removeRecursively();
             decktest::writeBytes(inLesson(QStringLiteral("deck.pdf")), "x");
         }, canvas},
    };
    for (const auto& c : cases) {
        c.arrange();
        const DeckImporter::Prepared prepared = DeckImporter::prepare(pdf, lesson);
        try {
            install(prepared, c.canvas);
            ADD_FAILURE() << c.name << ": installed";
        } catch (const DeckImporter::Failure& f) {
            EXPECT_EQ(f.failure(), Case::alreadyImported) << c.name;
            EXPECT_EQ(f.description(), "这节课已有讲义或同名文件。为保留页码关联，暂不支持覆盖讲义。");
        }
        DeckImporter::discard(prepared);
        EXPECT_EQ(bytesOf(inLesson(QStringLiteral("canvas.json"))), before) << c.name;
        EXPECT_TRUE(stagingFolders().isEmpty()) << c.name;
    }
    EXPECT_EQ(bytesOf(inLesson(QStringLiteral("deck.pdf"))), "x") << "an existing file is never replaced";
}

TEST_F(DeckImport, ASnapshotWriteFailureTakesTheDeckFilesBackOut) {
    const QString pdf = source(QStringLiteral("slides.pdf"));
    ASSERT_TRUE(decktest::writePdf(pdf, {{960, 540}, {960, 540}}));
    const DeckImporter::Prepared prepared = DeckImporter::prepare(pdf, lesson);
    // canvas.json cannot be replaced while a non-empty folder stands in its place.
    ASSERT_TRUE(QFile::remove(inLesson(QStringLiteral("canvas.json"))));
    ASSERT_TRUE(QDir().mkpath(inLesson(QStringLiteral("canvas.json/keep"))));
    EXPECT_THROW(install(prepared, canvas), Error);
    DeckImporter::discard(prepared);
    EXPECT_FALSE(QFile::exists(inLesson(QStringLiteral("deck.pdf"))));
    EXPECT_FALSE(QFile::exists(inLesson(QStringLiteral("deck-thumbs"))));
    EXPECT_TRUE(stagingFolders().isEmpty());
}

TEST_F(DeckImport, StagingLeftByACrashIsRemovedAtTheNextImport) {
    const QString stale = inLesson(QStringLiteral(".deck-import-") + uuidText(newUuid()));
    ASSERT_TRUE(QDir().mkpath(stale + QStringLiteral("/deck-thumbs")));
    ASSERT_TRUE(decktest::writeBytes(stale + QStringLiteral("/deck.pdf"), "%PDF-"));
    const QString pdf = source(QStringLiteral("slides.pdf"));
    ASSERT_TRUE(decktest::writePdf(pdf, {{960, 540}}));

    const DeckImporter::Prepared prepared = DeckImporter::prepare(pdf, lesson);
    EXPECT_FALSE(QFile::exists(stale));
    // A second import running at the same time keeps its staging.
    const DeckImporter::Prepared second = DeckImporter::prepare(pdf, lesson);
    EXPECT_TRUE(QFile::exists(prepared.directory));
    EXPECT_EQ(stagingFolders().size(), 2);
    DeckImporter::discard(prepared);
    DeckImporter::discard(second);
    EXPECT_TRUE(stagingFolders().isEmpty());
}

// What the sweep of a lesson takes: only folders directly in it named as this program names its staging
// folders, and none that an import of this process is staging right then. A link under such a name
// stays, and so does what it points to.
TEST_F(DeckImport, ASweepRemovesOnlyTheStagingFoldersAnUnfinishedImportLeft) {
    const auto staged = [](const QString& folder) {
        return QDir().mkpath(folder + QStringLiteral("/deck-thumbs")) &&
               decktest::writeBytes(folder + QStringLiteral("/deck.pdf"), "%PDF-") &&
               decktest::writeBytes(folder + QStringLiteral("/deck-thumbs/0.png"), "png");
    };
    const QString stale = inLesson(QStringLiteral(".deck-import-") + uuidText(newUuid()));
    ASSERT_TRUE(staged(stale));
    const QString outside = source(QStringLiteral("outside"));
    ASSERT_TRUE(staged(outside));
    struct Kept {
        const char* what;
        QString path;
    };
    const std::vector<Kept> kept{
        {"a link named as a staging folder", inLesson(QStringLiteral(".deck-import-") + uuidText(newUuid()))},
        {"a file named as a staging folder", inLesson(QStringLiteral(".deck-import-") + uuidText(newUuid()))},
        {"a folder named after no id", inLesson(QStringLiteral(".deck-import-slides"))},
        {"a folder named after a lower-case id", inLesson(QStringLiteral(".deck-import-") + uuidText(newUuid()).toLower())},
        {"a staging folder deeper down", inLesson(QStringLiteral("notes/.deck-import-") + uuidText(newUuid()))},
    };
    ASSERT_TRUE(QFile::link(outside, kept[0].path));
    ASSERT_TRUE(decktest::writeBytes(kept[1].path, "not ours"));
    for (std::size_t i = 2; i < kept.size(); ++i) ASSERT_TRUE(staged(kept[i].path));

    // Swept while an import of this process stages its deck: that one goes on and is installed.
    const QString pdf = source(QStringLiteral("slides.pdf"));
    ASSERT_TRUE(decktest::writePdf(pdf, {{960, 540}}));
    bool swept = false;
    const DeckImporter::Prepared prepared = DeckImporter::prepare(pdf, lesson, [&] {
        if (!std::exchange(swept, true)) DeckImporter::removeStaleStaging(lesson);
        return false;
    });
    ASSERT_TRUE(swept);
    EXPECT_FALSE(QFile::exists(stale));
    for (const Kept& k : kept) EXPECT_TRUE(QFileInfo(k.path).isSymLink() || QFileInfo::exists(k.path)) << k.what;
    EXPECT_TRUE(QFile::exists(outside + QStringLiteral("/deck-thumbs/0.png"))) << "a link was followed";
    EXPECT_NO_THROW(canvas = install(prepared, canvas));
    DeckImporter::discard(prepared);
    EXPECT_EQ(canvas.deck->pageCount, 1);
}

namespace {

// The processes this one started and has not reaped yet.
QSet<int> childProcesses() {
    QSet<int> pids;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        for (const QByteArray& pid : bytesOf(tasks.filePath(task + QStringLiteral("/children"))).split(' '))
            if (!pid.trimmed().isEmpty()) pids.insert(pid.trimmed().toInt());
    return pids;
}

// A page worker standing in for the real one, as a shell script.
QString workerScript(const QString& path, const QByteArray& body) {
    decktest::writeBytes(path, "#!/bin/sh\n" + body + "\n");
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

} // namespace

TEST_F(DeckImport, ForkedWorkerProcessesMakeTheSamePagesInOrderAsOne) {
    // Pages that differ in colour, shape and text, more of them than workers.
    constexpr int pages = 7;
    const QString pdf = source(QStringLiteral("mixed.pdf"));
    ASSERT_TRUE(decktest::writePdf(pdf, std::vector<QSizeF>(pages, QSizeF(480, 270)), [](QPainter& p, int i, QSizeF) {
        QLinearGradient gradient(0, 0, 480, 270);
        gradient.setColorAt(0, QColor(i * 30, 90, 200));
        gradient.setColorAt(1, QColor(250, i * 30, 40));
        p.fillRect(QRectF(40, 40, 400, 190), gradient);
        p.setPen(Qt::black);
        p.setFont(QFont(QStringLiteral("WenQuanYi Micro Hei"), 24));
        p.drawText(QRectF(60, 60, 360, 60), QStringLiteral("第 %1 页 Page").arg(i + 1));
        p.drawEllipse(QRectF(60 + i * 40, 140, 60, 60));
    }));
    const auto imagesOf = [&](int processes, int* mostWorkers) {
        std::mutex mutex;
        PageWorkerClient::Setup workers = PageWorkerClient::importSetup();
        workers.processes = processes;
        const DeckImporter::Prepared prepared = DeckImporter::prepare(pdf, lesson, {}, [&](int, int) {
            std::lock_guard lock(mutex);
            *mostWorkers = std::max(*mostWorkers, int(childProcesses().size()));
        }, workers);
        std::vector<QImage> images;
        for (int i = 0; i < pages; ++i)
            images.push_back(QImage(prepared.directory + QStringLiteral("/deck-thumbs/%1.png").arg(i)));
        DeckImporter::discard(prepared);
        return images;
    };
    int forked = 0, single = 0;
    const std::vector<QImage> fromThree = imagesOf(3, &forked);
    const std::vector<QImage> fromOne = imagesOf(1, &single);
    EXPECT_GT(forked, 0) << "no worker process ran";

    for (int i = 0; i < pages; ++i) {
        ASSERT_FALSE(fromThree[i].isNull()) << i;
        EXPECT_EQ(fromThree[i], fromOne[i]) << "page " << i;
        if (i > 0) EXPECT_NE(fromThree[i], fromThree[i - 1]) << "pages " << i - 1 << " and " << i << " are one image";
    }
}

TEST_F(DeckImport, StoppingKillsTheWorkers) {
    const QString pdf = source(QStringLiteral("slides.pdf"));
    ASSERT_TRUE(decktest::writePdf(pdf, std::vector<QSizeF>(40, QSizeF(960, 540))));
    PageWorkerClient::Setup rendering = PageWorkerClient::importSetup();
    rendering.processes = 2;
    QSet<int> workers;
    std::mutex mutex;
    try {
        DeckImporter::prepare(pdf, lesson, [&] {
            std::lock_guard lock(mutex);
            if (workers.isEmpty()) workers = childProcesses();
            return !workers.isEmpty();
        }, {}, rendering);
        FAIL() << "the preparation went on after stop";
    } catch (const DeckImporter::Failure& f) {
        EXPECT_EQ(f.failure(), Case::lessonChanged);
    }
    ASSERT_FALSE(workers.isEmpty());
    for (const int pid : workers) EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "worker " << pid << " lives on";
    EXPECT_TRUE(childProcesses().isEmpty());
    EXPECT_TRUE(stagingFolders().isEmpty());
}

TEST_F(DeckImport, ABrokenWorkerFailsItsPageWithoutHangingOrLeavingAnything) {
    const QString pdf = source(QStringLiteral("slides.pdf"));
    ASSERT_TRUE(decktest::writePdf(pdf, {{960, 540}, {960, 540}, {960, 540}}));
    // What a worker says once it opened the PDF: three pages.
    const QByteArray opened = "printf '\\377\\377\\377\\377\\003\\000\\000\\000'; ";
    const auto page1 = [](const char* why) { return QStringLiteral("讲义第 1 页无法生成缩略图（%1），未导入。").arg(QString::fromUtf8(why)); };
    const QString timeLimit = page1("超出了时间上限：10 秒 CPU 时间");
    const QString garbled = page1("生成页面的进程传回的数据有误");
    const struct {
        const char* name;
        QByteArray script;
        QString text;
    } workers[] = {
        {"crashes", opened + "kill -SEGV $$", page1("生成页面的进程因信号 11 异常终止")},
        {"is killed from elsewhere", opened + "kill -KILL $$", page1("生成页面的进程被系统或别的程序强行结束")},
        {"runs out of CPU time", opened + "kill -XCPU $$", timeLimit},
        {"runs out of CPU time while it writes a frame", opened + "exit 6", timeLimit},
        {"says it ran out of memory", opened + "printf '\\000\\000\\000\\000\\375\\377\\377\\377'; exit 5",
         page1("超出了内存上限：2048 MiB")},
        {"ends without a page", opened + "exit 0", page1("生成页面的进程意外退出，退出码 0")},
        {"sends another page", opened + "printf '\\002\\000\\000\\000\\010\\000\\000\\000\\211PNG\\r\\n\\032\\n'", garbled},
        {"announces a huge page", opened + "printf '\\000\\000\\000\\000\\377\\377\\377\\177'; exec sleep 600", garbled},
        {"sends half a page and stops", opened + "printf '\\000\\000\\000\\000\\000\\001\\000\\000\\211PNG'; exit 2",
         page1("生成页面的进程意外退出，退出码 2")},
        {"is killed before it opened the PDF", "kill -KILL $$",
         QStringLiteral("无法读取 PDF：生成页面的进程被系统或别的程序强行结束。未导入。")},
        {"could not fork the process for its channel", opened + "printf '\\376\\377\\377\\377\\013\\000\\000\\000'; exec sleep 600",
         QStringLiteral("无法启动生成讲义页面的进程，未导入（") + fileio::errnoText(EAGAIN) + QStringLiteral("）")},
    };
    for (const auto& w : workers) {
        const PageWorkerClient::Setup rendering{workerScript(source(QStringLiteral("worker.sh")), w.script), 1};
        try {
            DeckImporter::prepare(pdf, lesson, {}, {}, rendering);
            ADD_FAILURE() << w.name << ": imported";
        } catch (const Error& f) {
            EXPECT_EQ(f.description(), w.text) << w.name;
        }
        EXPECT_TRUE(stagingFolders().isEmpty()) << w.name;
        EXPECT_TRUE(childProcesses().isEmpty()) << w.name;
    }
}

// The system ends the worker (out of memory, or another program kills it) while it makes a deck's pages
// in three processes: the deck is refused naming that, whichever process had the page that failed first.
TEST_F(DeckImport, AWorkerKilledFromElsewhereRefusesTheDeckSayingSo) {
    const QString pdf = source(QStringLiteral("slides.pdf"));
    ASSERT_TRUE(decktest::writePdf(pdf, std::vector<QSizeF>(60, QSizeF(960, 540))));
    PageWorkerClient::Setup three = PageWorkerClient::importSetup();
    three.processes = 3;
    std::atomic<bool> killed{false};
    try {
        DeckImporter::prepare(pdf, lesson, {}, [&](int, int) {
            // The first worker process, after one page: the others end with it.
            if (!killed.exchange(true))
                for (const int pid : childProcesses()) ::kill(pid, SIGKILL);
        }, three);
        FAIL() << "imported";
    } catch (const DeckImporter::Failure& f) {
        EXPECT_EQ(f.failure(), Case::thumbnail);
        ASSERT_TRUE(f.pageIndex());
        const QString expected = QStringLiteral("讲义第 %1 页无法生成缩略图（生成页面的进程被系统或别的程序强行结束），未导入。")
                                     .arg(*f.pageIndex() + 1);
        EXPECT_EQ(f.description(), expected);
    }
    EXPECT_TRUE(stagingFolders().isEmpty());
    EXPECT_TRUE(childProcesses().isEmpty());
}

// The PDF is parsed only where the worker's limits reach: a worker that cannot start fails the import,
// and nothing is parsed here instead.
TEST_F(DeckImport, AWorkerThatCannotStartFailsTheImportWithItsReason) {
    const QString pdf = source(QStringLiteral("slides.pdf"));
    ASSERT_TRUE(decktest::writePdf(pdf, {{960, 540}, {595, 842}, {960, 540}}));
    try {
        DeckImporter::prepare(pdf, lesson, {}, {}, {source(QStringLiteral("no-such-worker")), 2});
        ADD_FAILURE() << "imported";
    } catch (const Error& e) {
        EXPECT_EQ(e.description(), QStringLiteral("无法启动生成讲义页面的进程，未导入（") + fileio::errnoText(ENOENT) +
                                       QStringLiteral("）"));
    }
    EXPECT_TRUE(stagingFolders().isEmpty());
}

TEST(DeckImporterBudget, AnImportsWorkersShareOneAddressSpaceBudget) {
    using Client = PageWorkerClient;
    EXPECT_EQ(Client::workerAddressSpaceMiB(Client::importBudgetMiB, 1), 2048);
    EXPECT_EQ(Client::workerAddressSpaceMiB(Client::importBudgetMiB, 2), 2048);
    EXPECT_EQ(Client::workerAddressSpaceMiB(Client::importBudgetMiB, 8), 512);
    for (int n = 1; n <= Client::maxProcesses; ++n)
        EXPECT_LE(n * Client::workerAddressSpaceMiB(Client::importBudgetMiB, n), Client::importBudgetMiB) << n;
}

TEST(DeckImporterFailures, TextsNameTheOneBasedPage) {
    EXPECT_EQ(DeckImporter::Failure::thumbnail(2).description(), "讲义第 3 页无法生成缩略图，未导入。");
    EXPECT_EQ(DeckImporter::Failure::thumbnail(2).pageIndex(), 2);
    EXPECT_EQ(DeckImporter::Failure::thumbnail(2, QStringLiteral("超出了内存上限：512 MiB")).description(),
              "讲义第 3 页无法生成缩略图（超出了内存上限：512 MiB），未导入。");
    EXPECT_EQ(DeckImporter::Failure::lessonChanged().description(), "课程已切换或变为只读，未导入讲义。");
    EXPECT_EQ(DeckImporter::Failure::invalidPDF().domain(), "DeckImporter.Failure");
}

TEST(PageWorkerFit, ABoxIsScaledDownToTheBoundsKeepingItsShape) {
    const struct {
        QSize box, bounded;
    } cases[] = {{{800, 600}, {800, 600}},
                 {{0, 600}, {}},
                 {{20000, 100}, {8192, 40}},
                 {{4000, 4000}, {2828, 2828}},
                 {{8192, 8192}, {2828, 2828}}};
    for (const auto& c : cases) {
        const QSize b = PageWorker::boundedFit(c.box);
        EXPECT_EQ(b, c.bounded) << c.box.width() << "x" << c.box.height();
        if (!b.isEmpty()) EXPECT_LE(qint64(b.width()) * b.height(), PageWorker::maxFitPixels);
    }
}

TEST_F(DeckImport, ALessonsPagesAreMadeInTheBoxAskedForAndALimitIsNamed) {
    const QString pdf = source(QStringLiteral("slides.pdf"));
    ASSERT_TRUE(decktest::writePdf(pdf, {{960, 540}, {300, 600}}));
    const auto make = [&](const QString& file, QSize box, std::vector<int> pages) {
        std::map<int, QImage> made;
        QStringList reasons;
        PageWorker::Orders orders;
        orders.next = [&]() -> std::optional<int> {
            if (pages.empty()) return std::nullopt;
            const int p = pages.front();
            pages.erase(pages.begin());
            return p;
        };
        orders.made = [&](int page, std::optional<QByteArray> png) {
            made[page] = png ? QImage::fromData(*png, "PNG") : QImage();
        };
        orders.stop = [] { return false; };
        orders.fitInto = box;
        orders.stopped = [&](int page, const QString& reason) { reasons << QStringLiteral("%1 %2").arg(page).arg(reason); };
        // The CPU limit is what is named here: the wall-clock limit, which a worker starved by a loaded
        // machine may reach first, is tested apart.
        PageWorkerClient::Setup setup = PageWorkerClient::readerSetup();
        setup.wallSeconds = 900;
        int error = 0;
        PageWorkerClient::makePages(fileio::openForReading(file, fileio::Links::refuse, &error), orders, setup);
        return std::make_pair(made, reasons);
    };
    // Each page fitted into the box, one side filling it; a page that does not exist is none.
    const auto [pages, noLimits] = make(pdf, QSize(500, 400), {0, 1, 7});
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages.at(0).size(), QSize(500, 281));
    EXPECT_EQ(pages.at(1).size(), QSize(200, 400));
    EXPECT_TRUE(pages.at(7).isNull());
    EXPECT_TRUE(noLimits.isEmpty());
    // Without a box, the thumbnails' size.
    EXPECT_EQ(make(pdf, QSize(), {0}).first.at(0).size(), QSize(1200, 675));

    // A page tree that never ends is stopped while the PDF is opened; one page inflating past the
    // worker's memory while it is made. Each is named with its limit.
    const QString tree = source(QStringLiteral("tree.pdf")), inflating = source(QStringLiteral("inflating.pdf"));
    ASSERT_TRUE(decktest::writeBytes(tree, decktest::selfContainingPageTree()));
    ASSERT_TRUE(decktest::writeBytes(inflating, decktest::inflatingPage(quint64(3) << 30)));
    const auto [treePages, treeReasons] = make(tree, QSize(500, 400), {0});
    EXPECT_TRUE(treePages.at(0).isNull());
    EXPECT_EQ(treeReasons, QStringList{QStringLiteral("0 超出了时间上限：10 秒 CPU 时间")});
    const auto [inflated, inflatedReasons] = make(inflating, QSize(500, 400), {0});
    EXPECT_TRUE(inflated.at(0).isNull());
    ASSERT_EQ(inflatedReasons.size(), 1);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_TRUE(inflatedReasons[0].startsWith(QStringLiteral("0 超出了"))) << inflatedReasons[0].toStdString();
#else
    EXPECT_EQ(inflatedReasons[0], QStringLiteral("0 超出了内存上限：%1 MiB").arg(PageWorkerClient::readerBudgetMiB));
#endif
    EXPECT_TRUE(childProcesses().isEmpty());
}

namespace {

// Stops the first worker this process started, once it runs, with SIGSTOP; asked as `stop` is.
struct WorkerStopper {
    std::mutex mutex;
    int stopped = 0;
    bool operator()() {
        std::lock_guard lock(mutex);
        if (stopped == 0)
            for (const int pid : childProcesses())
                if (::kill(pid, SIGSTOP) == 0) stopped = pid;
        return false;
    }
};

} // namespace

// A worker that no longer runs (stopped, or waiting on something that never comes) uses no CPU time:
// its wall-clock limit ends the wait, naming that limit, and it is killed.
TEST_F(DeckImport, AStoppedWorkerIsGivenUpAtItsWallClockLimit) {
    const QString pdf = source(QStringLiteral("slides.pdf"));
    ASSERT_TRUE(decktest::writePdf(pdf, {{960, 540}, {960, 540}}));
    const QString waited = QStringLiteral("超出了时间上限：2 秒内没有完成");

    // Stopped by itself once it said how many pages the PDF has: the first page is never made.
    {
        PageWorkerClient::Setup workers{workerScript(source(QStringLiteral("worker.sh")),
                                                     "printf '\\377\\377\\377\\377\\002\\000\\000\\000'; kill -STOP $$"),
                                        1};
        workers.wallSeconds = 2;
        try {
            DeckImporter::prepare(pdf, lesson, {}, {}, workers);
            ADD_FAILURE() << "imported";
        } catch (const Error& e) {
            EXPECT_EQ(e.description(), QStringLiteral("讲义第 1 页无法生成缩略图（") + waited + QStringLiteral("），未导入。"));
        }
        EXPECT_TRUE(stagingFolders().isEmpty());
        EXPECT_TRUE(childProcesses().isEmpty());
    }
    // The real worker stopped while it opens the PDF, in an import and for a lesson's pages.
    {
        PageWorkerClient::Setup workers = PageWorkerClient::importSetup();
        workers.wallSeconds = 2;
        WorkerStopper stopper;
        try {
            DeckImporter::prepare(pdf, lesson, std::ref(stopper), {}, workers);
            ADD_FAILURE() << "imported";
        } catch (const Error& e) {
            EXPECT_EQ(e.description(), QStringLiteral("无法读取 PDF：读取这个文件") + waited + QStringLiteral("，文件可能已损坏。未导入。"));
        }
        EXPECT_NE(stopper.stopped, 0);
        EXPECT_TRUE(stagingFolders().isEmpty());
        EXPECT_TRUE(childProcesses().isEmpty());
    }
    {
        PageWorkerClient::Setup workers = PageWorkerClient::lessonPagesSetup();
        workers.wallSeconds = 2;
        WorkerStopper stopper;
        std::vector<int> pages{0, 1};
        std::map<int, bool> made;
        QStringList reasons;
        PageWorker::Orders orders;
        orders.next = [&]() -> std::optional<int> {
            if (pages.empty()) return std::nullopt;
            const int p = pages.front();
            pages.erase(pages.begin());
            return p;
        };
        orders.made = [&](int page, std::optional<QByteArray> png) { made[page] = png.has_value(); };
        orders.stop = std::ref(stopper);
        orders.stopped = [&](int page, const QString& reason) { reasons << QStringLiteral("%1 %2").arg(page).arg(reason); };
        int error = 0;
        PageWorkerClient::makePages(fileio::openForReading(pdf, fileio::Links::refuse, &error), orders, workers);
        EXPECT_NE(stopper.stopped, 0);
        EXPECT_EQ(made, (std::map<int, bool>{{0, false}, {1, false}}));
        EXPECT_EQ(reasons, QStringList{QStringLiteral("0 ") + waited});
        EXPECT_TRUE(childProcesses().isEmpty());
    }
}

// A deck of more pages than any lecture has is refused once the worker counted them, before a page
// is made; a file larger than the lesson's disk holds is refused before it is copied.
TEST_F(DeckImport, ADeckPastThePageBoundOrTheFreeSpaceIsRefusedBeforeItsPagesAreMade) {
    const QString many = source(QStringLiteral("many.pdf"));
    ASSERT_TRUE(decktest::writeBytes(many, decktest::tinyPages(DeckImporter::maxPages + 1)));
    std::atomic<int> pagesMade{0};
    try {
        DeckImporter::prepare(many, lesson, {}, [&](int, int) { ++pagesMade; });
        ADD_FAILURE() << "imported";
    } catch (const DeckImporter::Failure& f) {
        EXPECT_EQ(f.failure(), Case::tooManyPages);
        EXPECT_EQ(f.description(), QStringLiteral("讲义有 2001 页，超过了能导入的 2000 页上限，未导入。"));
    }
    EXPECT_EQ(pagesMade, 0);
    EXPECT_TRUE(stagingFolders().isEmpty());

    // As many pages as the bound allows are imported. Instrumented for races, making 2,000 pages takes
    // minutes beside a loaded machine; the other builds make them, and the refusals run in every build.
#if !defined(__SANITIZE_THREAD__)
    const QString bound = source(QStringLiteral("bound.pdf"));
    ASSERT_TRUE(decktest::writeBytes(bound, decktest::tinyPages(DeckImporter::maxPages)));
    PageWorkerClient::Setup workers = PageWorkerClient::importSetup();
    workers.wallSeconds = 600; // a loaded machine shares its cores between 2,000 pages and its other work
    const DeckImporter::Prepared prepared = DeckImporter::prepare(bound, lesson, {}, {}, workers);
    EXPECT_EQ(prepared.deck.pageCount, DeckImporter::maxPages);
    DeckImporter::discard(prepared);
#endif

    // Sparse: a file larger than the disk that takes no room. Writes past 64 MiB fail here, so that an
    // import copying it anyway stops instead of filling the disk.
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(QFile::encodeName(lesson).constData(), &fs), 0);
    const qint64 free = qint64(fs.f_bavail) * qint64(fs.f_frsize);
    const QString huge = source(QStringLiteral("huge.pdf"));
    {
        QFile f(huge);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.write("%PDF-1.4\n") > 0);
        ASSERT_TRUE(f.resize(free + (qint64(1) << 30)));
    }
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const rlimit capped{rlim_t(64) << 20, before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    try {
        DeckImporter::prepare(huge, lesson);
        ADD_FAILURE() << "imported";
    } catch (const Error& e) {
        const qint64 neededMiB = (free + (qint64(1) << 30) + DeckImporter::reserveBytes + (1 << 20) - 1) >> 20;
        EXPECT_TRUE(e.description().startsWith(
            QStringLiteral("课程文件夹所在的磁盘空间不足：导入这份讲义约需 %1 MiB，只剩 ").arg(neededMiB)))
            << e.description().toStdString();
    }
    ::signal(SIGXFSZ, previous);
    ::setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_TRUE(stagingFolders().isEmpty());
}

namespace {

// Runs `run` in a child process (forked from this one, so that what it changes of the process, its user
// and its limits and mounts, stays there) and returns what it said.
QByteArray inAChild(const std::function<QByteArray()>& run) {
    int report[2];
    if (::pipe(report) != 0) return "skip: no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        const QByteArray said = run();
        [[maybe_unused]] const ssize_t n = ::write(report[1], said.constData(), size_t(said.size()));
        ::_exit(0);
    }
    ::close(report[1]);
    QByteArray said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return said;
}

// Prepares `pdf` into a lesson folder on a file system of `size` bytes of its own (a tmpfs in a private
// mount namespace of a child process) and returns what the import said: its refusal, or "imported";
// " (staging left)" is added when a staging folder is left. Starts with "skip: " where the system allows
// no such mount.
// `afterPage` runs after each page made, given the lesson folder.
QByteArray importOnASmallDisk(const QString& pdf, const QString& mount, qint64 size,
                              const std::function<void(const QString& lesson)>& afterPage = {},
                              const PageWorkerClient::Setup& workers = PageWorkerClient::importSetup()) {
    if (!QDir().mkpath(mount)) return "skip: no mount point";
    return inAChild([&]() -> QByteArray {
        const QByteArray options = "size=" + QByteArray::number(size);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", QFile::encodeName(mount).constData(), "tmpfs", 0, options.constData()) != 0)
            return "skip: " + QByteArray(::strerror(errno));
        const QString small = mount + QStringLiteral("/lesson");
        QDir().mkpath(small);
        QByteArray said;
        try {
            DeckImporter::prepare(pdf, small, {}, [&](int, int) { if (afterPage) afterPage(small); }, workers);
            said = "imported";
        } catch (const Error& e) {
            said = e.description().toUtf8();
        }
        if (!QDir(small).entryList({QStringLiteral(".deck-import-*")}, QDir::Dirs | QDir::Hidden).isEmpty())
            said += " (staging left)";
        return said;
    });
}

const QString kNoSpace = QStringLiteral("课程文件夹所在的磁盘空间不足：导入这份讲义约需 ");

} // namespace

// The pages' share of the disk is reckoned once their number is known: on a file system with room for
// the copy but not for the pages, nothing is made.
TEST_F(DeckImport, ADeckWhosePagesTheDiskCannotHoldIsRefusedBeforeThem) {
    const QString pdf = source(QStringLiteral("slides.pdf"));
    ASSERT_TRUE(decktest::writeBytes(pdf, decktest::tinyPages(400)));
    // Room for the copy and the reserve, not for 400 pages as well.
    const QByteArray said = importOnASmallDisk(pdf, dir.filePath(QStringLiteral("small-disk")),
                                               DeckImporter::reserveBytes + 200 * DeckImporter::bytesPerPage);
    if (said.startsWith("skip: ")) GTEST_SKIP() << "no file system of its own here: " << said.constData();
    const QString text = QString::fromUtf8(said);
    EXPECT_TRUE(text.startsWith(kNoSpace + QStringLiteral("%1 MiB，只剩 ")
                                               .arg((400 * DeckImporter::bytesPerPage + DeckImporter::reserveBytes) >> 20)))
        << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral(" MiB。未导入。"))) << text.toStdString();
}

// Photographs make page images far larger than the first reckoning gives a page: the room is reckoned
// again from the pages made so far, and a deck whose images would take the lesson's reserve is refused
// with the same reason while its pages are made, leaving nothing.
TEST_F(DeckImport, PagesLargerThanReckonedAreRefusedWhenTheDiskCannotHoldTheRest) {
    constexpr int pages = 16;
    const QString pdf = source(QStringLiteral("photos.pdf"));
    ASSERT_TRUE(decktest::writePdf(pdf, std::vector<QSizeF>(pages, QSizeF(960, 540)), [](QPainter& p, int page, QSizeF s) {
        // Noise, which no image format makes small: about a megabyte a page image.
        QImage photo(480, 270, QImage::Format_RGB32);
        std::uint32_t state = 2463534242u + std::uint32_t(page);
        for (int y = 0; y < photo.height(); ++y)
            for (int x = 0; x < photo.width(); ++x) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                photo.setPixel(x, y, state | 0xff000000u);
            }
        p.drawImage(QRectF(QPointF(0, 0), s), photo);
    }));
    // Room for the copy, the reserve and twice what the first reckoning gives the pages.
    const qint64 size = QFileInfo(pdf).size() + DeckImporter::reserveBytes + 2 * pages * DeckImporter::bytesPerPage;
    const QByteArray said = importOnASmallDisk(pdf, dir.filePath(QStringLiteral("small-disk")), size);
    if (said.startsWith("skip: ")) GTEST_SKIP() << "no file system of its own here: " << said.constData();
    const QString text = QString::fromUtf8(said);
    EXPECT_TRUE(text.startsWith(kNoSpace)) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral(" MiB。未导入。"))) << text.toStdString() << ": staging left, or not refused";
}

// The disk fills while the pages are made (a recording, another program): the write that finds it full
// refuses the deck with the free-space reason, not a bare write error.
TEST_F(DeckImport, ADiskFilledWhileThePagesAreMadeRefusesWithTheFreeSpaceReason) {
    const QString pdf = source(QStringLiteral("slides.pdf"));
    ASSERT_TRUE(decktest::writeBytes(pdf, decktest::tinyPages(4)));
    PageWorkerClient::Setup oneAtATime = PageWorkerClient::importSetup();
    oneAtATime.processes = 1;
    // Once the first page is made, everything left is taken.
    const auto fill = [](const QString& lesson) {
        const QString filler = QDir(lesson).filePath(QStringLiteral("../filler"));
        if (QFile::exists(filler)) return;
        struct statvfs fs {};
        if (::statvfs(QFile::encodeName(lesson).constData(), &fs) != 0) return;
        QFile f(filler);
        if (f.open(QIODevice::WriteOnly))
            ::posix_fallocate(f.handle(), 0, off_t(fs.f_bavail) * off_t(fs.f_frsize));
    };
    const QByteArray said = importOnASmallDisk(pdf, dir.filePath(QStringLiteral("small-disk")),
                                               DeckImporter::reserveBytes + (qint64(8) << 20), fill, oneAtATime);
    if (said.startsWith("skip: ")) GTEST_SKIP() << "no file system of its own here: " << said.constData();
    const QString text = QString::fromUtf8(said);
    EXPECT_TRUE(text.startsWith(kNoSpace) && text.endsWith(QStringLiteral("只剩 0 MiB。未导入。"))) << text.toStdString();
}

namespace {

// Pages 0 and 1 of `pdf` asked of PageWorkerClient::makePages through `workers`: "made" or "none" for
// each, and why one was not made.
QByteArray twoPages(const QString& pdf, const PageWorkerClient::Setup& workers) {
    QByteArray said;
    int page = 0;
    PageWorker::Orders orders;
    orders.next = [&]() -> std::optional<int> { return page < 2 ? std::optional(page++) : std::nullopt; };
    orders.made = [&](int, std::optional<QByteArray> png) { said += png && !png->isEmpty() ? "made " : "none "; };
    orders.stop = [] { return false; };
    orders.stopped = [&](int, const QString& why) { said += "(" + why.toUtf8() + ") "; };
    int error = 0;
    PageWorkerClient::makePages(fileio::openForReading(pdf, fileio::Links::refuse, &error), orders, workers);
    return said.trimmed();
}

// A sanitizer's options as another user can use them: the suppressions it must read are copied into
// `folder` (which that user may read), and its reports go to standard error, since the report folder
// lies in the checkout. Empty when the variable is not set.
QByteArray optionsForAnotherUser(const char* variable, const QString& folder) {
    const QByteArray options = qgetenv(variable);
    if (options.isEmpty()) return {};
    QList<QByteArray> kept;
    for (const QByteArray& option : options.split(':')) {
        if (option.startsWith("log_path=")) continue;
        if (option.startsWith("suppressions=")) {
            const QString copy = folder + QLatin1Char('/') + QString::fromLatin1(variable) + QStringLiteral(".supp");
            if (!QFile::exists(copy) && !QFile::copy(QString::fromLocal8Bit(option.mid(13)), copy)) continue;
            QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
            kept << "suppressions=" + copy.toLocal8Bit();
            continue;
        }
        kept << option;
    }
    return kept.join(':');
}

} // namespace

// A page worker the system cannot start for a moment (no process left for the user: fork fails with
// EAGAIN) is tried again, waiting longer each time, so that the lesson's page cards are made once the
// moment passes; one it never can start is given up after a bounded wait, saying why. Run in a child
// process of a user id of its own whose process limit the test sets, where the system allows one.
TEST_F(DeckImport, AWorkerTheSystemCannotStartForAMomentIsTriedAgain) {
    const QString pdf = source(QStringLiteral("slides.pdf"));
    ASSERT_TRUE(decktest::writePdf(pdf, {{960, 540}, {960, 540}}));
    // The other user may not enter the checkout (a clone in a folder only its owner enters): it runs a
    // copy of the worker from the test's own folder, which it may read.
    PageWorkerClient::Setup workers = PageWorkerClient::lessonPagesSetup();
    workers.program = source(QStringLiteral("pelmor-deck-pages"));
    ASSERT_TRUE(QFile::copy(PageWorkerClient::installedProgram(), workers.program));
    const auto everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                          QFile::ReadOther | QFile::ExeOther;
    ASSERT_TRUE(QFile::setPermissions(workers.program, everyone));
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::ReadOther | QFile::ExeOther));
    ASSERT_TRUE(QFile::setPermissions(pdf, QFile::permissions(pdf) | QFile::ReadOther));
    const QByteArray tsan = optionsForAnotherUser("TSAN_OPTIONS", dir.path());
    const QByteArray asan = optionsForAnotherUser("ASAN_OPTIONS", dir.path());
    const QByteArray said = inAChild([&] {
        QByteArray said;
        if (!tsan.isEmpty()) ::setenv("TSAN_OPTIONS", tsan.constData(), 1);
        if (!asan.isEmpty()) ::setenv("ASAN_OPTIONS", asan.constData(), 1);
        // A user id no other process has: its processes are this one's alone.
        const uid_t user = 60000 + uid_t(::getpid() % 5000);
        std::atomic<bool> lift{false};
        // Started while threads may still be made; it lifts the process limit when told.
        std::thread lifter([&] {
            while (!lift) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(PageWorkerClient::firstRetryDelay * 3 / 2);
            rlimit raised{};
            ::getrlimit(RLIMIT_NPROC, &raised);
            raised.rlim_cur = raised.rlim_max;
            ::setrlimit(RLIMIT_NPROC, &raised);
        });
        // This process and its thread, nothing more.
        const rlimit tight{2, 64};
        if (::setgid(user) != 0 || ::setuid(user) != 0) {
            said = "skip: no user id of its own: " + QByteArray(::strerror(errno));
        } else if (::setrlimit(RLIMIT_NPROC, &tight) != 0) {
            said = "skip: no process limit: " + QByteArray(::strerror(errno));
        } else {
            said = "never: " + twoPages(pdf, workers);
            lift = true;
            said += "\nfor a moment: " + twoPages(pdf, workers);
        }
        lift = true;
        lifter.join();
        return said;
    });
    if (said.startsWith("skip: ")) GTEST_SKIP() << said.constData();
    const QList<QByteArray> lines = said.split('\n');
    ASSERT_EQ(lines.size(), 2) << said.constData();
    const QByteArray why = "(" + QStringLiteral("无法启动生成页面的进程（%1）").arg(fileio::errnoText(EAGAIN)).toUtf8() + ")";
    EXPECT_EQ(lines[0], "never: " + why + " none " + why + " none");
    EXPECT_EQ(lines[1], "for a moment: made made");
}
