// Card painting against golden images (with a pixel tolerance), the ghost card, and painter hygiene.
#include "canvas/canvas_card_drawing.h"
#include "canvas/canvas_ghost_card.h"

#include "canvas_fixtures.h"

#include <QDir>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace pelmor {
namespace {

using namespace test;

// Blank border on every side of a rendered card. It is part of each card golden's size, so
// changing it makes the size check fail until those goldens are made again.
constexpr double margin = 20;

// The checks in here are EXPECT, since gtest's ASSERT macros can't be used in a function that
// returns a value.
QImage render(const CanvasCardDrawing& d, bool selected) {
    QImage image(int(CanvasCardDrawing::width + 2 * margin), int(d.height + 2 * margin), QImage::Format_ARGB32);
    image.fill(QColor::fromRgbF(0.97f, 0.97f, 0.97f));
    QPainter painter(&image);
    const QTransform before = painter.transform();
    d.draw(painter, {margin, margin}, selected);
    // Drawing at an offset makes a translation that draw() fails to undo show up in the transform
    // check. The pen is expected to be black again because that is a new painter's default.
    EXPECT_EQ(painter.transform(), before);
    EXPECT_EQ(painter.pen().color(), QColor(Qt::black));
    return image;
}

// Differences up to `channel` per colour channel are anti-aliasing and font rasterising noise; more
// than 0.5 % of the pixels beyond it is a real change.
void expectMatchesGolden(const QImage& actual, const QString& name) {
    const QString golden = QStringLiteral(CANVAS_TEST_DATA "/") + name + QStringLiteral(".png");
    // An update run goes on to compare the image with the file it has just written, so it still
    // proves that the golden can be read back.
    if (qEnvironmentVariableIsSet("PELMOR_UPDATE_GOLDENS")) {
        QDir().mkpath(QStringLiteral(CANVAS_TEST_DATA));
        ASSERT_TRUE(actual.save(golden));
    }
    QImage expected(golden);
    ASSERT_FALSE(expected.isNull()) << "missing golden " << golden.toStdString()
                                    << " (run with PELMOR_UPDATE_GOLDENS=1 and look at it)";
    expected = expected.convertToFormat(QImage::Format_ARGB32);
    // Must stay ahead of the loop, which uses the actual image's bounds to read pixels from both
    // images.
    ASSERT_EQ(expected.size(), actual.size()) << name.toStdString();
    constexpr int channel = 48;
    qint64 off = 0;
    for (int y = 0; y < actual.height(); ++y)
        for (int x = 0; x < actual.width(); ++x) {
            const QRgb a = actual.pixel(x, y), e = expected.pixel(x, y);
            // A pixel counts once however many channels differ, a difference of exactly 48 still
            // passes, and alpha is not compared.
            if (std::abs(qRed(a) - qRed(e)) > channel || std::abs(qGreen(a) - qGreen(e)) > channel ||
                std::abs(qBlue(a) - qBlue(e)) > channel)
                ++off;
        }
    // For the 400 by 196 ghost image, 0.5 % of 78400 pixels is 392: that many may differ, and 393
    // fail.
    const double share = double(off) / (double(actual.width()) * actual.height());
    if (share > 0.005) {
        const QString out = QDir::temp().filePath(name + QStringLiteral("-actual.png"));
        actual.save(out);
        ADD_FAILURE() << name.toStdString() << ": " << off << " pixels differ; see " << out.toStdString();
    }
}

NoteCard organisedCard() {
    NoteCard c = card(0, 65);
    c.titleZh = QStringLiteral("供给与需求的平衡");
    c.titleEn = QStringLiteral("Balancing supply and demand");
    c.points = {
        point(QStringLiteral("价格在供需相等处稳定"), QStringLiteral("Prices settle where supply meets demand"),
              NoteSource::teacher, {span(65, 72)}, true),
        point(QStringLiteral("需求曲线向下倾斜"), QStringLiteral("The demand curve slopes down"), NoteSource::ai,
              {span(80, 95, AudioSpan::Precision::cardRange)}),
        point(QStringLiteral("考试前复习这一段"), {}, NoteSource::mine),
    };
    return c;
}

TEST(CardPainting, OrganisedCardMatchesItsGolden) {
    NoteCard c = organisedCard();
    const NotePoint& second = c.points[1];
    // Units 4 to 9 of "The demand curve slopes down" are "demand". The snapshot has to equal the
    // point's current text, or the layout drops the highlight.
    const std::vector<BoardTextAnnotation> highlights{BoardTextAnnotation{
        QUuid::createUuid(), BoardTextAnchor{c.id, second.id, BoardTextAnchor::Field::en, 4, 6, second.en},
        BoardStyle{BoardColor::red, {}, BoardColor::yellow}, 14, baseTime()}};
    const std::vector<LessonMark> marks{LessonMark::make(LessonMark::Kind::emphasis, 70, 10, baseTime())};
    const CanvasCardDrawing d(c, marks, BoardStyle{}, {{second.id, BoardStyle{{}, BoardColor::blue, {}}}}, highlights);
    expectMatchesGolden(render(d, false), QStringLiteral("organised-card"));
}

TEST(CardPainting, RawCardMatchesItsGoldenSelectedOrNot) {
    NoteCard c = card(1, 600);
    c.isRaw = true;
    c.titleZh.clear();
    c.titleEn.clear();
    c.points = {point(QStringLiteral("这是老师刚才说的话，还没有整理。"),
                      QStringLiteral("This is what the lecturer just said, not yet organised."), NoteSource::teacher,
                      {span(600, 640)})};
    // One drawing serves both goldens, as selection is an argument of draw() and not of the
    // layout.
    const CanvasCardDrawing d(c, {}, BoardStyle{}, {}, {});
    expectMatchesGolden(render(d, false), QStringLiteral("raw-card"));
    expectMatchesGolden(render(d, true), QStringLiteral("raw-card-selected"));
}

TEST(CardPainting, GhostCardIsDashedGreyWithItsCount) {
    const CanvasGhostCard ghost(3);
    EXPECT_EQ(ghost.text, QStringLiteral("正在听… 已记 3 句"));
    ASSERT_TRUE(ghost.line);
    EXPECT_EQ(ghost.line->lineCount(), 1);
    QImage image(400, 196, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    ghost.draw(painter, {20, 20, 360, 156});
    // Ends painting before the image is read.
    painter.end();
    // These two pixels are compared exactly because the golden's tolerance is too coarse here: the
    // grey is 240 against white's 255, a difference of 15, so a missing fill would pass. The first
    // lies inside the card's rectangle, the second outside it.
    EXPECT_EQ(image.pixel(200, 60), QColor::fromRgbF(0.94f, 0.94f, 0.94f).rgb());
    EXPECT_EQ(image.pixel(5, 5), QColor(Qt::white).rgb());
    expectMatchesGolden(image, QStringLiteral("ghost-card"));
}

} // namespace
} // namespace pelmor
