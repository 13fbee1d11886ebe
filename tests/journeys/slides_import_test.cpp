// Lecture slides into a lesson: a file that is no PDF is refused with an alert and leaves the lesson
// folder as it was; a 3-page PDF chosen with the canvas's "导入 PDF" becomes the lesson's deck, whose
// menu scrolls the canvas to a page, and a double click on that page opens it.
#include "journey_fixture.h"

#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "records/lesson_store.h"
#include "session/lesson_model.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMessageBox>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QToolButton>
#include <QtTest/QTest>

#include <map>

using namespace pelmor;
using namespace journey;

namespace {

using SlidesImport = JourneyTest;

void writeSlides(const QString& path, int pages) {
    QPdfWriter pdf(path);
    pdf.setPageSize(QPageSize(QPageSize::A4));
    QPainter painter(&pdf);
    for (int i = 0; i < pages; ++i) {
        if (i > 0) pdf.newPage();
        painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 48));
        painter.drawText(QRect(0, 0, pdf.width(), pdf.height()), Qt::AlignCenter, QStringLiteral("Slide %1").arg(i + 1));
    }
}

// Every file of a folder with its size and contents' modification time.
std::map<QString, std::pair<qint64, QDateTime>> listing(const QString& folder) {
    std::map<QString, std::pair<qint64, QDateTime>> out;
    QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        out[it.filePath()] = {it.fileInfo().size(), it.fileInfo().lastModified()};
    }
    return out;
}

} // namespace

TEST_F(SlidesImport, ABadFileIsRefusedAndThreePagesBecomeTheDeck) {
    const QString name = QStringLiteral("2026-03-09 1400 Compilers");
    storeLesson(lesson(name), {sentence(1, "Parsing turns tokens into a tree."), sentence(6, "The tree is then checked.")});
    const QString bad = root() + QStringLiteral("/../not-a-deck.pdf");
    {
        QFile f(bad);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("%PDF-1.4\nthis is no PDF at all\n");
    }
    const QString slides = root() + QStringLiteral("/../slides.pdf");
    writeSlides(slides, 3);
    launch();
    openFromHistory(name);
    ASSERT_TRUE(canvas());
    auto* deckButton = canvas()->findChild<QToolButton*>(QStringLiteral("canvas-deck"));
    ASSERT_TRUE(deckButton);
    EXPECT_EQ(deckButton->text(), QStringLiteral("导入 PDF"));

    const auto choose = [&](const QString& file) { EXPECT_TRUE(choosePdf(deckButton, file)); };

    // The card gathered from the transcript as the lesson opened is written in a later turn; the
    // folder is compared once that write has landed.
    model().awaitCanvasWrites();
    const auto before = listing(lesson(name));
    choose(bad);
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (alert = shown<QMessageBox>()); }, 20000)) << "a bad file shows no alert";
    EXPECT_FALSE(alert->text().isEmpty());
    click(alert->buttons().value(0));
    EXPECT_TRUE(waitUntil([&] { return !shown<QMessageBox>(); }));
    EXPECT_FALSE(model().canvas().deck);
    EXPECT_EQ(listing(lesson(name)), before) << "the refused import changed the lesson folder";

    choose(slides);
    ASSERT_TRUE(waitUntil([&] { return model().canvas().deck.has_value(); }, 30000)) << "the slides never became the deck";
    EXPECT_FALSE(shown<QMessageBox>());
    ASSERT_EQ(model().canvas().deck->pages.size(), 3u);
    const QUuid first = model().canvas().deck->pages[0].id;
    const QUuid third = model().canvas().deck->pages[2].id;

    // The deck's menu scrolls the canvas to a page: the page sits in the middle of the view.
    CanvasScene& scene = canvas()->content()->scene();
    const auto centred = [&](const QUuid& page) {
        return [&scene, page] {
            const auto frame = scene.pageFrames().constFind(page);
            if (frame == scene.pageFrames().constEnd()) return false;
            const QPointF at = scene.viewport().toView(frame->toQRectF().center());
            const QSizeF size = scene.size();
            return std::abs(at.x() - size.width() / 2) < 0.05 * size.width() &&
                   std::abs(at.y() - (size.height() - 48) / 2) < 0.05 * size.height();
        };
    };
    ASSERT_TRUE(waitUntil([&] { return deckButton->text() != QStringLiteral("导入 PDF"); }));
    ASSERT_TRUE(chooseFromMenu([&] { click(deckButton); }, QStringLiteral("第 1 页")));
    EXPECT_TRUE(waitUntil(centred(first), 10000)) << "the deck menu did not scroll to page 1";
    ASSERT_TRUE(chooseFromMenu([&] { click(deckButton); }, QStringLiteral("第 3 页")));
    ASSERT_TRUE(waitUntil(centred(third), 10000)) << "the deck menu did not scroll to page 3";

    // A double click on the page opens it.
    auto* input = canvas()->findChild<QWidget*>(QStringLiteral("canvas-input"));
    ASSERT_TRUE(input);
    const QPointF centre = scene.viewport().toView(scene.pageFrames().value(third).toQRectF().center());
    QTest::mouseDClick(input, Qt::LeftButton, {}, input->mapFrom(canvas()->content()->canvasArea(), centre.toPoint()));
    QWidget* reader = nullptr;
    EXPECT_TRUE(waitUntil([&] { return (reader = shown<QWidget>(QStringLiteral("canvas-page-reader"))); }))
        << "a double click on the page opens no reader";

    // On disk: the PDF copied into the lesson, the deck's three pages in its canvas.
    EXPECT_TRUE(QFileInfo(lesson(name) + QStringLiteral("/deck.pdf")).isFile());
    app.reset();
    LessonStore store(lesson(name));
    const std::optional<LessonCanvas> stored = store.loadCanvas();
    ASSERT_TRUE(stored && stored->deck);
    EXPECT_EQ(stored->deck->pages.size(), 3u);
    EXPECT_EQ(stored->deck->pages[2].id, third);
}
