// Selecting a row's Chinese line with the mouse and copying it, in the whole-lesson panel and in the
// transcript list.
#include "transcript/linked_transcript_view.h"
#include "transcript/transcript_list_view.h"
#include "view_fixture.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QTest>

namespace pelmor {
namespace {

using namespace viewtest;

// A press, moves with the left button held and a release, as a hand drags over the viewport.
void drag(TranscriptRowsView* rows, QPoint from, std::initializer_list<QPoint> through) {
    QWidget* vp = rows->viewport();
    auto send = [vp](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent e(type, QPointF(at), vp->mapToGlobal(QPointF(at)), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(vp, &e);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    QPoint last = from;
    for (QPoint p : through) {
        send(QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton);
        last = p;
    }
    send(QEvent::MouseButtonRelease, last, Qt::LeftButton, Qt::NoButton);
}

int pixelsOf(const QImage& image, const QRect& rect, QColor color) {
    int n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if (image.pixelColor(x, y).rgb() == color.rgb()) ++n;
    return n;
}

class RowsSelection : public ViewTest {
protected:
    std::unique_ptr<LinkedTranscriptView> panel;
    std::vector<QUuid> chosen;

    void make() {
        LinkedTranscriptView::Options options;
        options.onSelect = [this](const Chunk& c) { chosen.push_back(c.id); };
        panel = std::make_unique<LinkedTranscriptView>(*model, TranscriptHost{}, std::move(options));
        panel->resize(360, 500);
        panel->show();
        settle();
    }
};

TEST_F(RowsSelection, DraggingOverTheChineseLineSelectsItAndCtrlCCopiesIt) {
    make();
    const Chunk a = sentence(0, u"Heat flows from hot to cold"_qs, u"热量从高温流向低温"_qs),
                b = sentence(4, u"Entropy grows"_qs, u"熵增加"_qs);
    commitSentences(*model, {a, b});
    settle();
    TranscriptRowsView* rows = panel->rows();
    const std::optional<QRect> line = rows->translationRect(a.id);
    ASSERT_TRUE(line);
    const int y = line->center().y();

    // A window shortcut on Ctrl+C must not take the key while text is selected.
    int windowCopies = 0;
    QAction windowCopy(panel.get());
    windowCopy.setShortcut(QKeySequence::Copy);
    windowCopy.setShortcutContext(Qt::WindowShortcut);
    QObject::connect(&windowCopy, &QAction::triggered, [&] { ++windowCopies; });
    panel->addAction(&windowCopy);
    panel->activateWindow();

    // From the line's start to well past its end: the whole line, and the drag chooses no row.
    drag(rows, QPoint(line->left(), y), {QPoint(line->left() + 30, y), QPoint(line->right() + 40, y)});
    EXPECT_EQ(rows->selectedText(), a.zh);
    EXPECT_TRUE(chosen.empty());
    EXPECT_TRUE(rows->hasFocus());
    QGuiApplication::clipboard()->setText(u"before"_qs);
    QTest::keyClick(rows, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), a.zh);
    EXPECT_EQ(windowCopies, 0);

    // The selection is painted in the highlight colour, within the line only.
    const QImage image = rows->viewport()->grab().toImage();
    const QColor highlight = rows->palette().color(QPalette::Active, QPalette::Highlight);
    EXPECT_GT(pixelsOf(image, *line, highlight), line->height() * 20);
    EXPECT_EQ(pixelsOf(image, *rows->translationRect(b.id), highlight), 0);

    // Dragging back to the middle selects the first part; dragging below the row reaches the end.
    drag(rows, QPoint(line->left(), y), {QPoint(line->left() + 40, y)});
    const QString part = rows->selectedText();
    EXPECT_FALSE(part.isEmpty());
    EXPECT_LT(part.size(), a.zh.size());
    EXPECT_TRUE(a.zh.startsWith(part)) << part.toStdString();
    drag(rows, QPoint(line->left() + 40, y), {QPoint(line->left(), line->bottom() + 200)});
    EXPECT_EQ(part + rows->selectedText(), a.zh);

    // A tap on the Chinese line is still a tap on the row: it chooses the row and drops the selection,
    // and Ctrl+C then belongs to the window again.
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, QPoint(line->left() + 10, y));
    EXPECT_EQ(chosen, std::vector<QUuid>{a.id});
    EXPECT_FALSE(rows->textSelection());
    QGuiApplication::clipboard()->setText(u"kept"_qs);
    QTest::keyClick(rows, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), u"kept"_qs);
    EXPECT_EQ(windowCopies, 1);

    // A press outside any Chinese line starts no selection and drags select nothing.
    drag(rows, rows->timeRect(b.id)->center(), {rows->timeRect(b.id)->center() + QPoint(60, 0)});
    EXPECT_FALSE(rows->textSelection());
}

TEST_F(RowsSelection, TheSelectionLastsWhileItsRowKeepsItsTranslation) {
    make();
    const Chunk a = sentence(0, u"Heat flows"_qs, u"热量流动"_qs), b = sentence(4, u"Entropy grows"_qs);
    commitSentences(*model, {a, b});
    settle();
    TranscriptRowsView* rows = panel->rows();
    int changes = 0;
    QObject::connect(rows, &TranscriptRowsView::textSelectionChanged, [&] { ++changes; });

    rows->selectText(b.id, 0, 2); // no translation yet: nothing to select
    EXPECT_FALSE(rows->textSelection());
    rows->selectText(a.id, 1, 99); // clamped to the line
    EXPECT_EQ(rows->selectedText(), u"量流动"_qs);
    EXPECT_EQ(changes, 1);

    // Other rows changing, the active row moving and the width changing keep it.
    model->document().setTranslation(1, b.id, u"熵增加"_qs);
    rows->setActiveID(b.id);
    panel->resize(300, 500);
    settle();
    EXPECT_EQ(rows->selectedText(), u"量流动"_qs);
    EXPECT_EQ(changes, 1);

    // Its own translation changing drops it, and so does a search that hides its row.
    model->document().setTranslation(0, a.id, u"热在流动"_qs);
    EXPECT_FALSE(rows->textSelection());
    EXPECT_EQ(changes, 2);
    rows->selectText(a.id, 0, 1);
    panel->setQuery(u"entropy"_qs);
    EXPECT_FALSE(rows->textSelection());
    EXPECT_FALSE(rows->copySelection());
}

TEST_F(RowsSelection, TheTranscriptListSelectsItsChineseLinesToo) {
    std::vector<QString> taps;
    TranscriptListView::Callbacks callbacks;
    callbacks.onTapChunk = [&](const Chunk& c) { taps.push_back(c.en); };
    TranscriptListView list(std::move(callbacks), nullptr);
    list.resize(360, 300);
    list.show();
    const Chunk a = sentence(0, u"Heat flows"_qs, u"热量流动"_qs);
    list.setChunks({a});
    settle();
    TranscriptRowsView* rows = list.rows();
    const QRect line = *rows->translationRect(a.id);
    drag(rows, QPoint(line.left(), line.center().y()), {QPoint(line.right(), line.center().y())});
    EXPECT_EQ(rows->selectedText(), a.zh);
    EXPECT_TRUE(taps.empty());
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(rows, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), a.zh);
}

} // namespace
} // namespace pelmor
