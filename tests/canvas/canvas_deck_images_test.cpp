// Page images of the slide deck: stored thumbnails first, else rendered from the lesson's PDF copy
// and written back (only to a writable lesson), the folder-scoped caches, and the page card drawing.
#include "canvas/canvas_deck_images.h"

#include "records/background.h"
#include "scene_fixture.h"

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
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString thumb(int index) const { return dir.filePath(QStringLiteral("deck-thumbs/%1.png").arg(index)); }
    QTemporaryDir dir;
    CanvasDeckImages images;
};

TEST_F(DeckImagesTest, ThumbnailsFirstThenThePdfWrittenBackAndCached) {
    ASSERT_TRUE(writePdf(dir.filePath(QStringLiteral("deck.pdf")), 4));
    ASSERT_TRUE(writeThumbnail(dir.path(), 0, {60, 40}, Qt::red));
    EXPECT_FALSE(images.image(0)); // no folder yet
    images.setFolder(dir.path());
    EXPECT_FALSE(images.image(-1));

    const auto stored = images.image(0);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), QSize(60, 40));
    EXPECT_EQ(images.pdfOpenAttempts(), 0); // the PDF is not opened while thumbnails exist

    // Page 3 has no thumbnail: rendered from the PDF, written back, then served from memory.
    const auto rendered = images.image(3);
    ASSERT_TRUE(rendered);
    EXPECT_EQ(rendered->size(), QSize(1200, 900));
    EXPECT_EQ(QColor(rendered->pixel(600, 450)), QColor(20, 60, 200));
    EXPECT_TRUE(QFile::exists(thumb(3)));
    ASSERT_TRUE(QFile::remove(thumb(3)));
    EXPECT_TRUE(images.image(3));
    EXPECT_FALSE(QFile::exists(thumb(3)));
    EXPECT_EQ(images.pdfOpenAttempts(), 1);

    EXPECT_FALSE(images.image(4)); // beyond the document

    // The same folder keeps the cache; another one empties it.
    ASSERT_TRUE(QFile::remove(thumb(0)));
    images.setFolder(dir.path());
    EXPECT_EQ(images.image(0)->size(), QSize(60, 40));
    images.setFolder(std::nullopt);
    EXPECT_FALSE(images.image(0));
}

TEST_F(DeckImagesTest, AReadOnlyLessonKeepsRenderedThumbnailsInMemory) {
    ASSERT_TRUE(writePdf(dir.filePath(QStringLiteral("deck.pdf")), 2));
    images.setFolder(dir.path(), false);
    ASSERT_TRUE(images.image(1));
    EXPECT_FALSE(QFile::exists(thumb(1)));
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("deck-thumbs"))).exists());
    EXPECT_TRUE(images.image(1));
    EXPECT_EQ(images.pdfOpenAttempts(), 1);
}

TEST_F(DeckImagesTest, AMissingPdfIsTriedOncePerFolder) {
    images.setFolder(dir.path());
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(images.image(0));
    EXPECT_EQ(images.pdfOpenAttempts(), 1);
    images.setFolder(dir.filePath(QStringLiteral("other")));
    EXPECT_FALSE(images.image(0));
    EXPECT_EQ(images.pdfOpenAttempts(), 2);
    // Back to the first folder after the PDF appeared: found.
    ASSERT_TRUE(writePdf(dir.filePath(QStringLiteral("deck.pdf")), 1));
    images.setFolder(dir.path());
    EXPECT_TRUE(images.image(0));
}

TEST_F(DeckImagesTest, PageCardFitsTheImageAndCaptionsTheCandidate) {
    EXPECT_EQ(CanvasDeckImages::caption(pageAt(2), false), QStringLiteral("讲义 · 第 3 页"));
    EXPECT_EQ(CanvasDeckImages::caption(pageAt(2), true), QStringLiteral("松开关联到第 3 页"));

    // A landscape 1200 × 900 image in a 360 × 500 card: image area 336 × 435, drawn 336 × 252 centred.
    ASSERT_TRUE(writeThumbnail(dir.path(), 0, {1200, 900}, Qt::red));
    images.setFolder(dir.path());
    auto paint = [&](bool candidate) {
        QImage out(400, 540, QImage::Format_RGB32);
        out.fill(Qt::black);
        QPainter p(&out);
        images.draw(pageAt(0), QRectF(20, 20, 360, 500), false, candidate, p);
        return out;
    };
    const QImage plain = paint(false);
    const double imageTop = 20 + 12 + (435 - 252) / 2.0;
    EXPECT_EQ(QColor(plain.pixel(200, int(imageTop) + 3)), QColor(Qt::red));
    EXPECT_EQ(QColor(plain.pixel(200, int(imageTop + 252) - 3)), QColor(Qt::red));
    EXPECT_EQ(QColor(plain.pixel(200, int(imageTop) - 3)), QColor(Qt::white));
    EXPECT_EQ(QColor(plain.pixel(200, int(imageTop + 252) + 3)), QColor(Qt::white));
    EXPECT_EQ(QColor(plain.pixel(33, 250)), QColor(Qt::red)); // fills the area's width
    EXPECT_EQ(QColor(plain.pixel(21, 250)).blue(), QColor(plain.pixel(21, 250)).red()); // grey border

    const QImage candidate = paint(true);
    const QColor edge(candidate.pixel(21, 250));
    EXPECT_GT(edge.blue(), 200);
    EXPECT_LT(edge.red(), 60); // blue, and 4 wide: still blue one more pixel in
    EXPECT_GT(QColor(candidate.pixel(20, 250)).blue(), 200);
    EXPECT_NE(candidate, plain);
}

TEST_F(DeckImagesTest, InTheBackgroundAStoredPageIsBlankUntilItArrives) {
    ASSERT_TRUE(writeThumbnail(dir.path(), 0, {1200, 900}, Qt::red));
    int loaded = 0;
    images.loadInBackground([&] { ++loaded; });
    images.setFolder(dir.path());
    auto paint = [&](int index = 0) {
        QImage out(360, 500, QImage::Format_RGB32);
        out.fill(Qt::black);
        QPainter p(&out);
        images.draw(pageAt(index), QRectF(0, 0, 360, 500), false, false, p);
        return out;
    };
    // Neither the image nor the note about an unreadable copy: a blank page while it is read.
    const QImage first = paint();
    int marked = 0;
    for (int y = 12; y < 435; ++y)
        for (int x = 12; x < 348; ++x) marked += first.pixel(x, y) != qRgb(255, 255, 255);
    EXPECT_EQ(marked, 0);
    QTRY_COMPARE_WITH_TIMEOUT(loaded, 1, 10000);
    EXPECT_EQ(QColor(paint().pixel(180, 200)), QColor(Qt::red));
    EXPECT_EQ(loaded, 1) << "an image in memory is not read again";

    // A page without a stored image is made from the PDF once the read found none.
    ASSERT_TRUE(writePdf(dir.filePath(QStringLiteral("deck.pdf")), 2));
    EXPECT_NE(QColor(paint(1).pixel(180, 200)), QColor(20, 60, 200));
    QTRY_COMPARE_WITH_TIMEOUT(loaded, 2, 10000);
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
    int loaded = 0;
    images.loadInBackground([&] { ++loaded; });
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
    for (int i = 0; i < pages; ++i) {
        const std::optional<QImage> image = images.image(i);
        ASSERT_TRUE(image) << i;
        EXPECT_EQ(QColor(image->pixel(200, 150)), QColor(colour(i).rgb())) << "page " << i;
    }
}

TEST_F(DeckImagesTest, UnreadablePagesSayWhereToLook) {
    images.setFolder(dir.path());
    QImage out(360, 500, QImage::Format_RGB32);
    out.fill(Qt::black);
    {
        QPainter p(&out);
        images.draw(pageAt(0), QRectF(0, 0, 360, 500), false, false, p);
    }
    // Dark text inside the image area of an otherwise white card.
    int dark = 0;
    for (int y = 12; y < 60; ++y)
        for (int x = 12; x < 348; ++x) dark += qGray(out.pixel(x, y)) < 128;
    EXPECT_GT(dark, 50);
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
