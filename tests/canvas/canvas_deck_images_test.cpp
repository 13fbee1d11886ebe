// Page images of the slide deck: stored thumbnails first, else rendered from the lesson's PDF copy
// and written back (only to a writable lesson), the folder-scoped caches, and the page card drawing.
#include "canvas/canvas_deck_images.h"
#include "canvas/page_worker_client.h"

#include "../canvas_screen/deck_fixtures.h"
#include "records/background.h"
#include "scene_fixture.h"

#include <QBuffer>
#include <mutex>

#include <QElapsedTimer>
#include <QThread>

#include <QDir>
#include <QFile>
#include <QPageSize>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace pelmor {
namespace {

bool writePdf(const QString& path, int pages) {
    QPdfWriter writer(path);
    writer.setResolution(72);
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setPageSize(QPageSize(QSizeF(400, 300), QPageSize::Point));
    QPainter p;
    if (!p.begin(&writer)) return false;
    for (int i = 0; i < pages; ++i) {
        if (i > 0) writer.newPage();
        p.fillRect(QRectF(0, 0, 400, 300), QColor(20, 60, 200));
    }
    return p.end();
}

bool writeThumbnail(const QString& folder, int index, QSize size, QColor colour) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return QDir(folder).mkpath(QStringLiteral("deck-thumbs")) &&
           image.save(QDir(folder).filePath(QStringLiteral("deck-thumbs/%1.png").arg(index)), "PNG");
}

DeckPage pageAt(std::int64_t index) {
    DeckPage p;
    p.id = QUuid::createUuid();
    p.index = index;
    return p;
}

class DeckImagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        images.loadInBackground([this] { ++loaded; });
    }
    void TearDown() override {
        backgroundPool().waitForDone();
        QCoreApplication::sendPostedEvents();
    }
    QString thumb(int index) const { return dir.filePath(QStringLiteral("deck-thumbs/%1.png").arg(index)); }
    // One page card of 360 × 500 drawn as the canvas draws it.
    QImage paint(int index = 0) {
        QImage out(360, 500, QImage::Format_RGB32);
        out.fill(Qt::black);
        QPainter p(&out);
        images.draw(pageAt(index), QRectF(0, 0, 360, 500), false, false, p);
        return out;
    }
    // Waits until `count` page images arrived (or turned out impossible to make) since the last wait.
    bool arrive(int count = 1, int timeoutMs = 30000) {
        const bool all = QTest::qWaitFor([&] { return loaded >= count; }, timeoutMs);
        loaded = 0;
        return all;
    }
    // Dark text in the image area of an otherwise white card (the note that the copy cannot be read),
    // in the rows from `top` on.
    static int darkPixels(const QImage& card, int top = 12) {
        int dark = 0;
        for (int y = top; y < 435; ++y)
            for (int x = 12; x < 348; ++x) dark += qGray(card.pixel(x, y)) < 128;
        return dark;
    }
    // The first row below the last one with dark text.
    static int belowText(const QImage& card) {
        for (int y = 434; y >= 12; --y)
            if (darkPixels(card, y) > 0) return y + 1;
        return 12;
    }
    QTemporaryDir dir;
    CanvasDeckImages images;
    int loaded = 0;
};

TEST_F(DeckImagesTest, ThumbnailsFirstThenThePdfWrittenBackAndCached) {
    ASSERT_TRUE(writePdf(dir.filePath(QStringLiteral("deck.pdf")), 4));
    ASSERT_TRUE(writeThumbnail(dir.path(), 0, {60, 40}, Qt::red));
    images.setFolder(dir.path());
    paint(0);
    ASSERT_TRUE(arrive());
    EXPECT_EQ(QColor(paint(0).pixel(180, 200)), QColor(Qt::red)) << "the stored image";

    // Page 3 has no stored image: made from the PDF by a page worker, written back, then drawn from
    // memory.
    paint(3);
    ASSERT_TRUE(arrive());
    EXPECT_EQ(QColor(paint(3).pixel(180, 200)), QColor(20, 60, 200));
    const QImage written(thumb(3));
    EXPECT_EQ(written.size(), QSize(1200, 900));
    ASSERT_TRUE(QFile::remove(thumb(3)));
    EXPECT_EQ(QColor(paint(3).pixel(180, 200)), QColor(20, 60, 200));
    EXPECT_FALSE(arrive(1, 300)) << "a page in memory is not made again";
    EXPECT_FALSE(QFile::exists(thumb(3)));

    // Beyond the document: the note that the copy cannot be read.
    paint(4);
    ASSERT_TRUE(arrive());
    EXPECT_GT(darkPixels(paint(4)), 50);

    // The same folder keeps what it holds; another one empties it.
    ASSERT_TRUE(QFile::remove(thumb(0)));
    images.setFolder(dir.path());
    EXPECT_EQ(QColor(paint(0).pixel(180, 200)), QColor(Qt::red));
    images.setFolder(std::nullopt);
    EXPECT_NE(QColor(paint(0).pixel(180, 200)), QColor(Qt::red));
}

TEST_F(DeckImagesTest, AReadOnlyLessonKeepsMadePagesInMemory) {
    ASSERT_TRUE(writePdf(dir.filePath(QStringLiteral("deck.pdf")), 2));
    images.setFolder(dir.path(), false);
    paint(1);
    ASSERT_TRUE(arrive());
    EXPECT_EQ(QColor(paint(1).pixel(180, 200)), QColor(20, 60, 200));
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("deck-thumbs"))).exists());
}

TEST_F(DeckImagesTest, APageThatCannotBeMadeIsTriedOncePerFolder) {
    images.setFolder(dir.path());
    paint(0);
    ASSERT_TRUE(arrive());
    for (int i = 0; i < 5; ++i) EXPECT_GT(darkPixels(paint(0)), 50);
    EXPECT_FALSE(arrive(1, 300)) << "a missing PDF was tried again on a redraw";
    images.setFolder(dir.filePath(QStringLiteral("other")));
    paint(0);
    ASSERT_TRUE(arrive());
    // Back to the first folder after the PDF appeared: made.
    ASSERT_TRUE(writePdf(dir.filePath(QStringLiteral("deck.pdf")), 1));
    images.setFolder(dir.path());
    paint(0);
    ASSERT_TRUE(arrive());
    EXPECT_EQ(QColor(paint(0).pixel(180, 200)), QColor(20, 60, 200));
}

TEST_F(DeckImagesTest, PageCardFitsTheImageAndCaptionsTheCandidate) {
    EXPECT_EQ(CanvasDeckImages::caption(pageAt(2), false), QStringLiteral("讲义 · 第 3 页"));
    EXPECT_EQ(CanvasDeckImages::caption(pageAt(2), true), QStringLiteral("松开关联到第 3 页"));

    // A landscape 1200 × 900 image in a 360 × 500 card: image area 336 × 435, drawn 336 × 252 centred.
    ASSERT_TRUE(writeThumbnail(dir.path(), 0, {1200, 900}, Qt::red));
    images.setFolder(dir.path());
    auto paintAt = [&](bool candidate) {
        QImage out(400, 540, QImage::Format_RGB32);
        out.fill(Qt::black);
        QPainter p(&out);
        images.draw(pageAt(0), QRectF(20, 20, 360, 500), false, candidate, p);
        return out;
    };
    paintAt(false);
    ASSERT_TRUE(arrive());
    const QImage plain = paintAt(false);
    const double imageTop = 20 + 12 + (435 - 252) / 2.0;
    EXPECT_EQ(QColor(plain.pixel(200, int(imageTop) + 3)), QColor(Qt::red));
    EXPECT_EQ(QColor(plain.pixel(200, int(imageTop + 252) - 3)), QColor(Qt::red));
    EXPECT_EQ(QColor(plain.pixel(200, int(imageTop) - 3)), QColor(Qt::white));
    EXPECT_EQ(QColor(plain.pixel(200, int(imageTop + 252) + 3)), QColor(Qt::white));
    EXPECT_EQ(QColor(plain.pixel(33, 250)), QColor(Qt::red)); // fills the area's width
    EXPECT_EQ(QColor(plain.pixel(21, 250)).blue(), QColor(plain.pixel(21, 250)).red()); // grey border

    const QImage candidate = paintAt(true);
    const QColor edge(candidate.pixel(21, 250));
    EXPECT_GT(edge.blue(), 200);
    EXPECT_LT(edge.red(), 60); // blue, and 4 wide: still blue one more pixel in
    EXPECT_GT(QColor(candidate.pixel(20, 250)).blue(), 200);
    EXPECT_NE(candidate, plain);
}

TEST_F(DeckImagesTest, AStoredPageIsBlankUntilItArrives) {
    ASSERT_TRUE(writeThumbnail(dir.path(), 0, {1200, 900}, Qt::red));
    images.setFolder(dir.path());
    // Neither the image nor the note about an unreadable copy: a blank page while it is read.
    const QImage first = paint();
    int marked = 0;
    for (int y = 12; y < 435; ++y)
        for (int x = 12; x < 348; ++x) marked += first.pixel(x, y) != qRgb(255, 255, 255);
    EXPECT_EQ(marked, 0);
    ASSERT_TRUE(arrive());
    EXPECT_EQ(QColor(paint().pixel(180, 200)), QColor(Qt::red));
    EXPECT_FALSE(arrive(1, 300)) << "an image in memory is read again";

    // A page without a stored image is made from the PDF once the read found none.
    ASSERT_TRUE(writePdf(dir.filePath(QStringLiteral("deck.pdf")), 2));
    EXPECT_NE(QColor(paint(1).pixel(180, 200)), QColor(20, 60, 200));
    ASSERT_TRUE(arrive());
    EXPECT_EQ(QColor(paint(1).pixel(180, 200)), QColor(20, 60, 200));
    EXPECT_TRUE(QFile::exists(thumb(1)));
}

TEST_F(DeckImagesTest, EveryPageAskedForInOneFrameArrivesAsItsOwnImage) {
    // A deck that lands asks for every page in view within one paint; a folder left meanwhile gets
    // none of its pages into the next one's cache.
    constexpr int pages = 12;
    const auto colour = [](int i) { return QColor::fromHsv(i * 30, 255, 220); };
    QTemporaryDir other;
    for (int i = 0; i < pages; ++i) {
        ASSERT_TRUE(writeThumbnail(dir.path(), i, {400, 300}, colour(i)));
        ASSERT_TRUE(writeThumbnail(other.path(), i, {400, 300}, Qt::black));
    }
    const auto paintAll = [&] {
        QImage out(360, 500, QImage::Format_RGB32);
        QPainter p(&out);
        for (int i = 0; i < pages; ++i) images.draw(pageAt(i), QRectF(0, 0, 360, 500), false, false, p);
    };
    images.setFolder(other.path());
    paintAll();
    images.setFolder(dir.path());
    paintAll();
    // Every read of both folders has ended and handed its result over.
    backgroundPool().waitForDone();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(loaded, pages) << "only the current folder's reads arrive";
    for (int i = 0; i < pages; ++i) EXPECT_EQ(QColor(paint(i).pixel(180, 200)), QColor(colour(i).rgb())) << "page " << i;
}

TEST_F(DeckImagesTest, UnreadablePagesSayWhereToLook) {
    images.setFolder(dir.path());
    paint();
    ASSERT_TRUE(arrive());
    EXPECT_GT(darkPixels(paint()), 50);
    EXPECT_EQ(CanvasDeckImages::unreadableText({}), QStringLiteral("讲义副本不可读\n请检查课程文件夹中的 deck.pdf"));
    EXPECT_EQ(CanvasDeckImages::unreadableText(QStringLiteral("超出了内存上限：2048 MiB")),
              QStringLiteral("讲义副本不可读\n请检查课程文件夹中的 deck.pdf\n渲染这一页时超出了内存上限：2048 MiB。"));
}

// A worker that ends on a page hands that page over as none, after naming the limit that stopped it,
// and leaves the pages asked after it: those are asked again, and only the page it broke on is lost.
TEST_F(DeckImagesTest, OnlyThePageAWorkerEndedOnIsLostAndItsCardNamesTheLimit) {
    const auto colour = [](int i) { return QColor::fromHsv(i * 80, 255, 200); };
    const auto png = [](QColor c) {
        QImage image(400, 300, QImage::Format_RGB32);
        image.fill(c);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    };
    ASSERT_TRUE(writePdf(dir.filePath(QStringLiteral("deck.pdf")), 4)); // a copy to open: the stand-in never reads it
    std::mutex mutex;
    std::optional<int> brokenOn;
    // Stands in for a worker: two pages asked ahead, and the first round's worker ends on the first.
    images.setPageMaker([&](fileio::FileHandle, const PageWorker::Orders& orders) {
        std::vector<int> taken;
        bool firstRound = false;
        {
            std::lock_guard lock(mutex);
            firstRound = !brokenOn;
        }
        // The first round waits until two pages are asked for; the others take what is there.
        for (QElapsedTimer waited; taken.size() < 2 && (!waited.isValid() || waited.elapsed() < 5000);) {
            if (!waited.isValid()) waited.start();
            if (const std::optional<int> page = orders.next()) taken.push_back(*page);
            else if (firstRound) QThread::msleep(1);
            else break;
        }
        for (const int page : taken) {
            std::lock_guard lock(mutex);
            if (!brokenOn) {
                brokenOn = page;
                orders.stopped(page, QStringLiteral("超出了内存上限：2048 MiB"));
                orders.made(page, std::nullopt);
                return;
            }
            orders.made(page, png(colour(page)));
        }
    });
    images.setFolder(dir.path(), false);
    for (int i = 0; i < 4; ++i) paint(i);
    ASSERT_TRUE(arrive(4));
    ASSERT_TRUE(brokenOn);
    const QImage unreadable = paint(*brokenOn);
    for (int i = 0; i < 4; ++i)
        if (i != *brokenOn) EXPECT_EQ(QColor(paint(i).pixel(180, 200)), QColor(colour(i).rgb())) << "page " << i << " was lost";

    // The card names the limit on a line below the note that the copy cannot be read.
    images.setFolder(dir.filePath(QStringLiteral("none")));
    paint(0);
    ASSERT_TRUE(arrive());
    const QImage plain = paint(0);
    EXPECT_GT(darkPixels(plain), 50);
    EXPECT_GT(darkPixels(unreadable, belowText(plain) + 2), 50) << "the limit is not named";
}

// The same with the real page worker: one page of a deck inflates past the worker's memory (a worker
// of 512 MiB, so that it gets there soon).
TEST_F(DeckImagesTest, APageStoppedByItsWorkersLimitLosesNoOtherPage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer leaves page workers without an address-space limit";
#endif
    PageWorkerClient::Setup workers = PageWorkerClient::lessonPagesSetup();
    workers.addressSpaceMiB = 512;
    images.setPageMaker([workers](fileio::FileHandle pdf, const PageWorker::Orders& orders) {
        PageWorkerClient::makePages(std::move(pdf), orders, workers);
    });
    const auto colour = [](int i) { return QColor::fromHsv(i * 80, 255, 200); };
    std::vector<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>",
                                    "<< /Type /Pages /Kids [3 0 R 5 0 R 7 0 R 9 0 R] /Count 4 >>"};
    for (int i = 0; i < 4; ++i) {
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents " + QByteArray::number(4 + 2 * i) +
                          " 0 R >>");
        const QColor c = colour(i);
        const QByteArray stream = i == 0 ? decktest::spacesDeflated(quint64(1) << 30)
                                         : QByteArray::number(c.redF()) + ' ' + QByteArray::number(c.greenF()) + ' ' +
                                               QByteArray::number(c.blueF()) + " rg 0 0 400 300 re f";
        objects.push_back("<< /Length " + QByteArray::number(stream.size()) + (i == 0 ? " /Filter /FlateDecode" : "") +
                          " >>\nstream\n" + stream + "\nendstream");
    }
    ASSERT_TRUE(decktest::writeBytes(dir.filePath(QStringLiteral("deck.pdf")), decktest::pdfOf(objects)));
    images.setFolder(dir.path(), false);
    for (int i = 0; i < 4; ++i) paint(i);
    ASSERT_TRUE(arrive(4, 120000));
    const QImage unreadable = paint(0);
    for (int i = 1; i < 4; ++i) {
        const QColor seen(paint(i).pixel(180, 200));
        EXPECT_LE(std::abs(seen.red() - colour(i).red()) + std::abs(seen.green() - colour(i).green()) +
                      std::abs(seen.blue() - colour(i).blue()),
                  6)
            << "page " << i << " was lost";
    }
    images.setFolder(dir.filePath(QStringLiteral("none")));
    paint(0);
    ASSERT_TRUE(arrive());
    const QImage plain = paint(0);
    EXPECT_GT(darkPixels(plain), 50);
    EXPECT_GT(darkPixels(unreadable, belowText(plain) + 2), 50) << "the limit is not named";
}

// A deck on the canvas at rest, drawn the way the window draws it: a repaint after every change the
// scene announces (each page image that arrives is one). More pages are in view than eight 1200-pixel
// images could hold; each must be read once, all must show, and then nothing more happens.
class DeckAtRestTest : public test::SceneTest {};

TEST_F(DeckAtRestTest, PagesInViewAreReadOnceAndTheViewFallsQuiet) {
    struct Case {
        int pages;
        QSize view;
        double zoom;
    };
    for (const Case& c : {Case{60, {1400, 900}, 0.25}, Case{60, {1400, 900}, 0.35}, Case{200, {2600, 1700}, 0.25}}) {
        SCOPED_TRACE(testing::Message() << c.pages << " pages, zoom " << c.zoom);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const auto colour = [](int i) { return QColor::fromHsv((i * 37) % 360, 200 + i % 50, 150 + (i * 7) % 100); };
        std::vector<DeckPage> pages;
        for (int i = 0; i < c.pages; ++i) {
            ASSERT_TRUE(writeThumbnail(folder.path(), i, {400, 300}, colour(i)));
            pages.push_back(test::page(i));
        }
        scene = makeScene();
        scene->updateSize(QSizeF(c.view));
        scene->update(test::canvasOf({}, test::deckOf(pages)), {});
        scene->updateDeckFolder(folder.path(), true);
        scene->zoom(c.zoom / scene->viewport().scale, QPointF(0, 0));
        const std::vector<QUuid> visible = scene->visiblePageIDs();
        ASSERT_GT(visible.size(), 8u);

        QImage frame(c.view, QImage::Format_ARGB32_Premultiplied);
        const auto paint = [&] {
            frame.fill(Qt::white);
            QPainter p(&frame);
            scene->draw(p);
        };
        // Every page in view shows its own image.
        const auto allShown = [&] {
            for (const DeckPage& page : pages) {
                if (std::find(visible.begin(), visible.end(), page.id) == visible.end()) continue;
                const CanvasRect r = scene->pageFrames().value(page.id);
                const QPoint at = scene->viewport().toView(QPointF(r.x + r.width / 2, r.y + 12 + (r.height - 65) / 2)).toPoint();
                if (!frame.rect().contains(at)) continue;
                const QColor seen(frame.pixel(at)), want = colour(int(page.index));
                if (std::abs(seen.red() - want.red()) + std::abs(seen.green() - want.green()) +
                        std::abs(seen.blue() - want.blue()) > 6)
                    return false;
            }
            return true;
        };
        takeChanges();
        paint();
        int frames = 1, arrivals = 0;
        QElapsedTimer waited;
        waited.start();
        bool shown = false;
        // Bounded, so that a view that never settles fails instead of spinning.
        while (!(shown = allShown()) && waited.elapsed() < 30000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (const int changed = takeChanges()) {
                arrivals += changed;
                ++frames;
                paint();
            } else {
                QThread::msleep(2);
            }
        }
        EXPECT_TRUE(shown) << "after " << frames << " frames and " << arrivals << " arrivals";
        // Pages in view whose middle lies outside the frame may still be on their way: let every read
        // asked for so far arrive and be drawn, each draw free to ask for more. A view that keeps asking
        // never settles.
        bool settled = false;
        while (!settled && waited.elapsed() < 30000) {
            backgroundPool().waitForDone();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (const int changed = takeChanges()) {
                arrivals += changed;
                ++frames;
                paint();
            } else {
                settled = true;
            }
        }
        EXPECT_TRUE(settled) << "the view kept asking for pages: " << arrivals << " arrivals";
        EXPECT_LE(arrivals, int(visible.size())) << "pages in view were read more than once";
        EXPECT_LE(scene->deckImages().heldBytes(), CanvasDeckImages::costLimit);

        // At rest: nothing arrives, nothing is drawn.
        int idleFrames = 0;
        for (QElapsedTimer rest; !rest.isValid() || rest.elapsed() < 1000;) {
            if (!rest.isValid()) rest.start();
            backgroundPool().waitForDone(20);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (takeChanges()) {
                ++idleFrames;
                paint();
            }
        }
        EXPECT_EQ(idleFrames, 0) << "a view at rest kept repainting";
        scene.reset();
        backgroundPool().waitForDone();
        QCoreApplication::sendPostedEvents();
    }
}

} // namespace
} // namespace pelmor
