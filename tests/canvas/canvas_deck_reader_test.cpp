// The deck reader sheet: the page, made by the page maker off the main thread at the size the sheet
// draws it, replaces a placeholder; a resize asks for it again once it rests; a page that cannot be
// made shows the unreadable note (naming the limit that stopped its worker); "关闭" and Escape both
// hand the close to the host, and a sheet closed while its page is being made abandons it.
#include "canvas/canvas_deck_reader.h"

#include "canvas_fixtures.h"

#include "records/background.h"

#include <QBuffer>
#include <QLabel>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace pelmor {
namespace {

using namespace test;

const QColor pageColour(200, 40, 30);

bool writePdf(const QString& path, int pages) {
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QPageSize::A5));
    QPainter painter(&writer);
    if (!painter.isActive()) return false;
    for (int i = 0; i < pages; ++i) {
        if (i > 0) writer.newPage();
        painter.drawText(QPointF(100, 100), QStringLiteral("Slide %1").arg(i + 1));
    }
    return true;
}

bool showsText(QWidget& widget, const QString& text) {
    const auto labels = widget.findChildren<QLabel*>();
    return std::any_of(labels.begin(), labels.end(), [&](QLabel* l) { return l->text() == text && l->isVisibleTo(&widget); });
}

QByteArray png(const QImage& image) {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}

// A stand-in for the page worker: a 4:3 page of one colour fitted into the box it is asked for.
// Records what it was asked (from the background thread).
struct FakeMaker {
    std::mutex mutex;
    std::vector<QSize> boxes;
    std::vector<int> pages;
    std::atomic<bool> hold{false}; // pages wait while it is set (unless told to stop)

    CanvasDeckReader::PageMaker maker() {
        return [this](fileio::FileHandle pdf, const PageWorker::Orders& orders) {
            EXPECT_TRUE(pdf.isOpen());
            while (const std::optional<int> page = orders.next()) {
                {
                    std::lock_guard lock(mutex);
                    boxes.push_back(orders.fitInto);
                    pages.push_back(*page);
                }
                while (hold && !orders.stop()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                QSize size(4, 3);
                size.scale(orders.fitInto, Qt::KeepAspectRatio);
                QImage image(size, QImage::Format_RGB32);
                image.fill(pageColour);
                orders.made(*page, png(image));
            }
        };
    }
    std::size_t asked() {
        std::lock_guard lock(mutex);
        return boxes.size();
    }
    QSize lastBox() {
        std::lock_guard lock(mutex);
        return boxes.empty() ? QSize() : boxes.back();
    }
};

QSize devicePixels(QWidget* w) {
    const double r = w->devicePixelRatioF();
    return {int(w->width() * r), int(w->height() * r)};
}

TEST(DeckReader, ShowsThePageMadeAtTheSizeItIsDrawnAndAgainAfterAResize) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("deck.pdf"));
    ASSERT_TRUE(writePdf(file, 4));
    FakeMaker fake;
    CanvasDeckReader reader(file, page(2), fake.maker(), [] {});
    EXPECT_TRUE(showsText(reader, QStringLiteral("讲义 · 第 3 页")));
    EXPECT_GE(reader.minimumWidth(), 650);
    EXPECT_GE(reader.minimumHeight(), 550);
    EXPECT_EQ(fake.asked(), 0u) << "nothing is made before the sheet shows";

    fake.hold = true;
    reader.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&reader));
    ASSERT_NE(reader.pageView(), nullptr);
    // The placeholder shows until the page arrives.
    EXPECT_TRUE(reader.rendering());
    EXPECT_TRUE(reader.pageImage().isNull());
    const QImage placeholder = reader.pageView()->grab().toImage();
    EXPECT_EQ(placeholder.pixelColor(placeholder.rect().center()), CanvasDeckReader::placeholderColour);
    fake.hold = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reader.pageImage().isNull(); }, 10000));
    EXPECT_TRUE(reader.readable());
    EXPECT_FALSE(reader.rendering());
    EXPECT_EQ(fake.pages, std::vector<int>{2});
    const QSize box = devicePixels(reader.pageView());
    EXPECT_EQ(fake.lastBox(), box);
    EXPECT_EQ(reader.requestedPixels(), box);
    // Fitted: one side fills the box, in device pixels with the screen's ratio.
    const QImage& shown = reader.pageImage();
    EXPECT_TRUE(shown.width() == box.width() || shown.height() == box.height()) << shown.width() << "x" << shown.height();
    EXPECT_DOUBLE_EQ(shown.devicePixelRatio(), reader.pageView()->devicePixelRatioF());
    EXPECT_FALSE(showsText(reader, QStringLiteral("讲义副本不可读")));
    const QImage drawn = reader.pageView()->grab().toImage();
    EXPECT_EQ(drawn.pixelColor(drawn.rect().center()), pageColour);

    // A resize asks again once it rests, once, at the last size; the last page is drawn meanwhile.
    for (const int width : {850, 900, 1000}) reader.resize(width, 700);
    EXPECT_FALSE(reader.pageImage().isNull());
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake.asked() == 2 && !reader.rendering(); }, 10000));
    QTest::qWait(CanvasDeckReader::resizeSettleMs * 3);
    EXPECT_EQ(fake.asked(), 2u);
    EXPECT_EQ(fake.lastBox(), devicePixels(reader.pageView()));
    EXPECT_EQ(reader.pageImage().height(), devicePixels(reader.pageView()).height()) << "a wide sheet: the height fills";
    // The same size again asks for nothing.
    reader.resize(1000, 700);
    QTest::qWait(CanvasDeckReader::resizeSettleMs * 3);
    EXPECT_EQ(fake.asked(), 2u);
}

TEST(DeckReader, APageThatCannotBeMadeIsSaidAndTheHeaderStillCloses) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("deck.pdf"));
    ASSERT_TRUE(writePdf(file, 2));
    // A FIFO is never waited on (nobody writes it), nor a link followed.
    const QString fifo = dir.filePath(QStringLiteral("fifo.pdf"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    const QString link = dir.filePath(QStringLiteral("link.pdf"));
    ASSERT_TRUE(QFile::link(file, link));
    FakeMaker fake;
    const CanvasDeckReader::PageMaker none = [](fileio::FileHandle, const PageWorker::Orders& orders) {
        while (const auto p = orders.next()) orders.made(*p, std::nullopt);
    };
    // Takes the page and hands nothing over (a worker that ended on an earlier page).
    const CanvasDeckReader::PageMaker handsNothing = [](fileio::FileHandle, const PageWorker::Orders& orders) {
        orders.next();
    };
    const CanvasDeckReader::PageMaker notAPng = [](fileio::FileHandle, const PageWorker::Orders& orders) {
        while (const auto p = orders.next()) orders.made(*p, QByteArray("not an image"));
    };
    // An image larger than the box asked for is not the worker's.
    const CanvasDeckReader::PageMaker tooLarge = [](fileio::FileHandle, const PageWorker::Orders& orders) {
        while (const auto p = orders.next()) {
            QImage image(orders.fitInto + QSize(10, 10), QImage::Format_RGB32);
            image.fill(Qt::white);
            orders.made(*p, png(image));
        }
    };
    const QString reason = QStringLiteral("超出了内存上限：2048 MiB");
    const CanvasDeckReader::PageMaker limited = [&](fileio::FileHandle, const PageWorker::Orders& orders) {
        while (const auto p = orders.next()) {
            orders.stopped(*p, reason);
            orders.made(*p, std::nullopt);
        }
    };
    const struct {
        const char* what;
        QString file;
        std::int64_t index;
        CanvasDeckReader::PageMaker maker;
        bool limit;
    } cases[] = {{"a negative index", file, -1, fake.maker(), false},
                 {"no copy", dir.filePath(QStringLiteral("missing.pdf")), 0, fake.maker(), false},
                 {"a FIFO", fifo, 0, fake.maker(), false},
                 {"a link", link, 0, fake.maker(), false},
                 {"no maker", file, 0, nullptr, false},
                 {"the page not made", file, 5, none, false},
                 {"nothing handed over", file, 0, handsNothing, false},
                 {"no PNG", file, 0, notAPng, false},
                 {"an image larger than asked", file, 0, tooLarge, false},
                 {"stopped at a limit", file, 0, limited, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int closes = 0;
        ::alarm(120); // a reader that waits on the FIFO ends the test program instead of stalling the run
        CanvasDeckReader reader(c.file, page(c.index), c.maker, [&] { ++closes; });
        ::alarm(0);
        reader.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !reader.readable(); }, 10000));
        EXPECT_TRUE(reader.pageImage().isNull());
        EXPECT_EQ(reader.pageView(), nullptr);
        EXPECT_TRUE(showsText(reader, QStringLiteral("讲义副本不可读")));
        EXPECT_TRUE(showsText(reader, QStringLiteral("请检查课程文件夹中的 deck.pdf。原 PDF 的移动或删除不会影响正常导入的副本。")));
        if (c.limit) {
            ASSERT_NE(reader.limitLabel(), nullptr);
            EXPECT_TRUE(showsText(reader, QStringLiteral("渲染这一页时超出了内存上限：2048 MiB。")));
        } else {
            EXPECT_EQ(reader.limitLabel(), nullptr);
        }
        QTest::mouseClick(reader.closeButton(), Qt::LeftButton);
        EXPECT_EQ(closes, 1);
        QTest::keyClick(&reader, Qt::Key_Escape);
        EXPECT_EQ(closes, 2);
    }
    EXPECT_EQ(fake.asked(), 0u) << "the maker is never asked for a copy that was not opened";

    // A host that deletes the sheet in its close handler is fine.
    CanvasDeckReader* sheet = nullptr;
    sheet = new CanvasDeckReader(file, page(0), fake.maker(), [&] { delete sheet; });
    QPointer<CanvasDeckReader> watch(sheet);
    sheet->show();
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_TRUE(watch.isNull());
    // Its render, abandoned, still holds the maker of this test.
    EXPECT_TRUE(backgroundPool().waitForDone(10000));
}

TEST(DeckReader, ClosingWhileThePageIsMadeAbandonsIt) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("deck.pdf"));
    ASSERT_TRUE(writePdf(file, 1));
    std::atomic<bool> started{false}, stopSeen{false}, madeAnyway{false};
    // A maker stuck on its page until it is told to stop (a worker killed as it goes).
    const CanvasDeckReader::PageMaker stuck = [&](fileio::FileHandle, const PageWorker::Orders& orders) {
        const std::optional<int> p = orders.next();
        started = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!orders.stop() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stopSeen = orders.stop();
        QImage image(10, 10, QImage::Format_RGB32);
        image.fill(Qt::white);
        orders.made(*p, png(image));
        madeAnyway = true;
    };
    auto* reader = new CanvasDeckReader(file, page(0), stuck, [] {});
    reader->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, 10000));
    EXPECT_TRUE(reader->rendering());
    delete reader;
    ASSERT_TRUE(QTest::qWaitFor([&] { return madeAnyway.load(); }, 10000));
    EXPECT_TRUE(stopSeen);
    QTest::qWait(50); // what the maker handed over after the stop reaches nobody
    EXPECT_TRUE(backgroundPool().waitForDone(10000));
}

} // namespace
} // namespace pelmor
