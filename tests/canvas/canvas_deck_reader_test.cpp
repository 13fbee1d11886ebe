// The deck reader sheet: the page from the lesson's PDF copy fitted to the sheet, or the unreadable
// note, and "关闭" and Escape both handing the close to the host.
#include "canvas/canvas_deck_reader.h"

#include "canvas_fixtures.h"

#include <QLabel>
#include <QPageSize>
#include <QPainter>
#include <QPdfPageNavigator>
#include <QPdfView>
#include <QPdfWriter>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace pelmor {
namespace {

using namespace test;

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
    return std::any_of(labels.begin(), labels.end(), [&](QLabel* l) { return l->text() == text; });
}

TEST(DeckReader, ShowsThePageFittedToTheSheet) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("deck.pdf"));
    ASSERT_TRUE(writePdf(file, 4));
    CanvasDeckReader reader(file, page(2), [] {});
    EXPECT_TRUE(showsText(reader, QStringLiteral("讲义 · 第 3 页")));
    ASSERT_TRUE(reader.readable());
    EXPECT_EQ(reader.pdfView()->pageMode(), QPdfView::PageMode::SinglePage);
    EXPECT_EQ(reader.pdfView()->zoomMode(), QPdfView::ZoomMode::FitInView);
    EXPECT_EQ(reader.pdfView()->pageNavigator()->currentPage(), 2);
    // The whole page fits: no margins the fit would leave out.
    EXPECT_EQ(reader.pdfView()->documentMargins(), QMargins(0, 0, 0, 0));
    EXPECT_FALSE(showsText(reader, QStringLiteral("讲义副本不可读")));
    EXPECT_GE(reader.minimumWidth(), 650);
    EXPECT_GE(reader.minimumHeight(), 550);
}

TEST(DeckReader, AnUnreadableCopyIsSaidAndTheHeaderStillCloses) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("deck.pdf"));
    ASSERT_TRUE(writePdf(file, 2));
    QFile junk(dir.filePath(QStringLiteral("junk.pdf")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a pdf");
    junk.close();
    // A FIFO is never waited on (nobody writes it), nor a link followed.
    const QString fifo = dir.filePath(QStringLiteral("fifo.pdf"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    const QString link = dir.filePath(QStringLiteral("link.pdf"));
    ASSERT_TRUE(QFile::link(file, link));
    const struct {
        QString file;
        std::int64_t index;
    } cases[] = {{file, 5}, {file, -1}, {dir.filePath(QStringLiteral("missing.pdf")), 0}, {junk.fileName(), 0},
                 {fifo, 0}, {link, 0}};
    for (const auto& c : cases) {
        int closes = 0;
        ::alarm(120); // a reader that waits on the FIFO ends the test program instead of stalling the run
        CanvasDeckReader reader(c.file, page(c.index), [&] { ++closes; });
        ::alarm(0);
        EXPECT_FALSE(reader.readable()) << c.file.toStdString() << " " << c.index;
        EXPECT_TRUE(showsText(reader, QStringLiteral("讲义副本不可读")));
        EXPECT_TRUE(showsText(reader, QStringLiteral("请检查课程文件夹中的 deck.pdf。原 PDF 的移动或删除不会影响正常导入的副本。")));
        reader.show();
        QTest::mouseClick(reader.closeButton(), Qt::LeftButton);
        EXPECT_EQ(closes, 1);
        QTest::keyClick(&reader, Qt::Key_Escape);
        EXPECT_EQ(closes, 2);
    }

    // A host that deletes the sheet in its close handler is fine.
    CanvasDeckReader* sheet = nullptr;
    sheet = new CanvasDeckReader(file, page(0), [&] { delete sheet; });
    QPointer<CanvasDeckReader> watch(sheet);
    sheet->show();
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_TRUE(watch.isNull());
}

} // namespace
} // namespace pelmor
