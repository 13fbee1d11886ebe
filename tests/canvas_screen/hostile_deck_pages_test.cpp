// A lesson from someone else whose "deck.pdf" is heavy to render and has no page images stored: the
// canvas shows its pages while they are made, and the main thread never works on one. Each task the
// main thread runs is bounded by the thread CPU time from one event it handles to the next
// (MainThreadTasks: CPU time, not wall time, so that a busy machine does not lengthen it, and only spans
// in which the program handled an event, none in which it waited); the test's own full draws, which check
// what the window shows, are bounded on their own.
#include "canvas/canvas_deck_images.h"
#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "records/settings.h"

#include "records/background.h"
#include "canvas_fixtures.h"
#include "main_thread_tasks.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace pelmor;

namespace {

using testsupport::withinDeadline;

// Pages of 400 × 300 points filled with one colour, each with `rects` small translucent rectangles and
// a photo of 6000 × 6000 pixels (a small deflated stream that inflates to 108 MB) in its top third:
// costly to render, while the middle of the page keeps the colour.
QByteArray heavyPdf(int pages, int rects) {
    QByteArray out = "%PDF-1.4\n";
    std::vector<qint64> offsets;
    const auto object = [&](const QByteArray& body) {
        offsets.push_back(out.size());
        out += QByteArray::number(qint64(offsets.size())) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    QByteArray kids;
    for (int i = 0; i < pages; ++i) kids += QByteArray::number(3 + 2 * i) + " 0 R ";
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>");
    quint32 seed = 12345;
    const auto next = [&](int range) {
        seed = seed * 1664525u + 1013904223u;
        return int((seed >> 8) % quint32(range));
    };
    for (int i = 0; i < pages; ++i) {
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents " + QByteArray::number(4 + 2 * i) +
               " 0 R /Resources << /ExtGState << /A << /ca 0.5 >> >> /XObject << /Im " + QByteArray::number(3 + 2 * pages) +
               " 0 R >> >> >>");
        QByteArray content = "0.08 0.24 0.78 rg 0 0 400 300 re f\nq 400 0 0 90 0 210 cm /Im Do Q\n/A gs\n";
        for (int r = 0; r < rects; ++r)
            content += QByteArray::number(next(100) / 100.0) + ' ' + QByteArray::number(next(100) / 100.0) + ' ' +
                       QByteArray::number(next(100) / 100.0) + " rg " + QByteArray::number(next(360)) + ' ' +
                       QByteArray::number(210 + next(60)) + ' ' + QByteArray::number(10 + next(30)) + ' ' +
                       QByteArray::number(10 + next(20)) + " re f\n";
        const QByteArray stream = qCompress(content).mid(4); // the zlib stream without Qt's length
        object("<< /Length " + QByteArray::number(stream.size()) + " /Filter /FlateDecode >>\nstream\n" + stream +
               "\nendstream");
    }
    {
        constexpr int side = 6000;
        QByteArray pixels(qsizetype(side) * side * 3, Qt::Uninitialized);
        for (qsizetype k = 0; k < pixels.size(); ++k) pixels[k] = char((k / 3 + k % 3 * 40) & 0xff);
        const QByteArray stream = qCompress(pixels, 9).mid(4);
        object("<< /Type /XObject /Subtype /Image /Width 6000 /Height 6000 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
               "/Length " + QByteArray::number(stream.size()) + " /Filter /FlateDecode >>\nstream\n" + stream + "\nendstream");
    }
    const qint64 xref = out.size();
    out += "xref\n0 " + QByteArray::number(qint64(offsets.size()) + 1) + "\n0000000000 65535 f \n";
    for (const qint64 at : offsets) out += QByteArray::number(at).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(qint64(offsets.size()) + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    return out;
}

// The longest task the window's main thread may run while the pages are made: a repaint as a page
// arrives takes a few ms; one page of this deck made on the main thread takes seconds. ThreadSanitizer
// slows the program's own code several times (repaints there took up to 83 ms of CPU beside a loaded
// machine).
// A full draw of the view by the test, bounded apart, takes a few tens of ms on a busy machine.
#if defined(__SANITIZE_THREAD__)
constexpr double kLongestTaskMs = 250, kLongestDrawMs = 1000;
#else
constexpr double kLongestTaskMs = 50, kLongestDrawMs = 250;
#endif

// How long a showing waits for its pages, which workers make beside whatever else the machine runs: under
// ThreadSanitizer beside busy loops and a load average of 60, more than 90 s. Both showings within the test's
// time-out.
constexpr int kPagesWaitS = 130;


// What one showing of the deck measured.
struct Showing {
    bool drawn = false;         // every page in view made and drawn
    double longestTask = 0;     // ms of main-thread CPU
    QString longestEvent;       // what the longest task began with
    double longestDraw = 0;     // ms of CPU of the test's own full draws
    std::vector<int> thumbnails; // pages in view whose image was written to "deck-thumbs"
    std::vector<int> inView;
};

TEST(HostileDeckPages, AHeavyDeckWithoutPageImagesIsMadeOffTheMainThread) {
    constexpr int pages = 6;
    const QByteArray pdf = heavyPdf(pages, 30000);
    // The canvas is shown inside a window that is already on screen, as a lesson's canvas is in the
    // program's window. A new top-level window's first paint faults its backing store in page by page
    // (10 ms of CPU here when quiet, 50 ms beside a loaded machine): that is the window's cost, not the
    // canvas's, and is paid here once before anything is measured.
    QWidget host;
    host.resize(1000, 640);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    // Shows the deck of a fresh lesson folder and measures until the pages in view are drawn.
    const auto show = [&](bool writable, Showing& out) {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString lesson = dir.filePath(QStringLiteral("lesson"));
        ASSERT_TRUE(QDir().mkpath(lesson));
        {
            QFile f(lesson + QStringLiteral("/deck.pdf"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            ASSERT_EQ(f.write(pdf), pdf.size());
        }
        Settings settings(dir.filePath(QStringLiteral("settings.ini")));
        std::vector<DeckPage> deckPages;
        for (int i = 0; i < pages; ++i) deckPages.push_back(test::page(i));
        CanvasContentView::Inputs inputs;
        inputs.canvas = test::canvasOf({}, test::deckOf(deckPages));
        inputs.deckFolder = lesson;
        CanvasContentView::Callbacks callbacks;
        CanvasScene* scene = nullptr;
        callbacks.onSceneAvailable = [&](CanvasScene& s) { scene = &s; };
        if (writable) {
            callbacks.setCanvas = [](const LessonCanvas&) {};
            callbacks.onBoardOp = [](const BoardOp&) {};
        }

        // The first showing of a window of this kind (fonts, styles, a writable lesson's tools) once, before
        // anything is measured.
        {
            CanvasContentView::Inputs plain = inputs;
            plain.deckFolder = dir.filePath(QStringLiteral("empty"));
            CanvasContentView::Callbacks same = callbacks;
            same.onSceneAvailable = nullptr;
            CanvasContentView warm(settings, plain, same, &host);
            warm.setGeometry(host.rect());
            warm.show();
            QTest::qWait(200);
        }

        withinDeadline("a heavy deck without page images", std::chrono::seconds(kPagesWaitS + 15), [&] {
            auto view = std::make_unique<CanvasContentView>(settings, inputs, callbacks, &host);
            view->setGeometry(host.rect());
            testsupport::MainThreadTasks tasks;
            view->show();
            ASSERT_NE(scene, nullptr);
            const std::vector<QUuid> visible = scene->visiblePageIDs();
            ASSERT_FALSE(visible.empty());

            // Every page in view made and drawn: its middle shows the page's colour, not the placeholder.
            // The test draws while it polls (waitUntil), outside the program's tasks, and measures the draws
            // apart, one every 100 ms.
            QImage frame(view->size(), QImage::Format_ARGB32_Premultiplied);
            QElapsedTimer sinceDraw;
            const auto shown = [&] {
                if (sinceDraw.isValid() && sinceDraw.elapsed() < 100) return false;
                sinceDraw.start();
                const double before = testsupport::threadCpuMs();
                frame.fill(Qt::white);
                {
                    QPainter p(&frame);
                    scene->draw(p);
                }
                out.longestDraw = std::max(out.longestDraw, testsupport::threadCpuMs() - before);
                for (const DeckPage& page : deckPages) {
                    if (std::find(visible.begin(), visible.end(), page.id) == visible.end()) continue;
                    const CanvasRect r = scene->pageFrames().value(page.id);
                    const QPoint at =
                        scene->viewport().toView(QPointF(r.x + r.width / 2, r.y + 12 + (r.height - 65) / 2)).toPoint();
                    if (!frame.rect().contains(at)) continue;
                    const QColor seen(frame.pixel(at));
                    if (std::abs(seen.red() - 20) + std::abs(seen.green() - 61) + std::abs(seen.blue() - 199) > 12) return false;
                }
                return true;
            };
            out.drawn = testsupport::waitUntil(shown, kPagesWaitS * 1000);
            out.longestTask = tasks.longestMs();
            out.longestEvent = tasks.longestEvent();
            for (const DeckPage& page : deckPages) {
                if (std::find(visible.begin(), visible.end(), page.id) == visible.end()) continue;
                out.inView.push_back(page.index);
                if (QFile::exists(lesson + QStringLiteral("/deck-thumbs/%1.png").arg(page.index)))
                    out.thumbnails.push_back(page.index);
            }
            view.reset();
            backgroundPool().waitForDone();
            QCoreApplication::sendPostedEvents();
        });
    };

    for (const bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "writable lesson" : "read-only lesson");
        // One showing: a page made on the main thread, or any other task over the bound, fails it.
        Showing showing;
        show(writable, showing);
        if (HasFatalFailure()) return;
        std::printf("longest main-thread task %.1f ms (%s), longest full draw %.1f ms of CPU\n", showing.longestTask,
                    qPrintable(showing.longestEvent), showing.longestDraw);
        EXPECT_TRUE(showing.drawn) << "the pages in view were not drawn within " << kPagesWaitS << " s";
        // The window's own tasks, its repaints as pages arrive among them.
        EXPECT_LT(showing.longestTask, kLongestTaskMs) << "a main-thread task took " << showing.longestTask << " ms of CPU, from "
                                                  << showing.longestEvent.toStdString();
        // One page of this deck made in a draw, on the main thread, takes seconds.
        EXPECT_LT(showing.longestDraw, kLongestDrawMs) << "a draw of the view took " << showing.longestDraw << " ms of CPU";
        // A writable lesson keeps the pages made; a read-only one writes nothing.
        EXPECT_EQ(showing.thumbnails, writable ? showing.inView : std::vector<int>());
    }
}

} // namespace
