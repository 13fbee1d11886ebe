// The real program with its automation hooks: a lesson with two cards is opened, clicks, keys and
// scrolls go in through command.json, and result.json tells what the canvas did.
#include "records/canvas_records.h"
#include "records/ids.h"
#include "records/lesson_store.h"
#include "records/note_card.h"
#include "run_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointF>
#include <QSaveFile>

#include <gtest/gtest.h>

#include <cmath>

using namespace runtest;

namespace {

// Each call makes a new id, so two cards can be told apart even with equal text. x and y are
// canvas coordinates and come back as the first two numbers of the card's reported frame.
pelmor::NoteCard card(const QString& title, double x, double y) {
    pelmor::NoteCard c;
    c.id = pelmor::newUuid();
    c.createdAt = QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);
    c.startSec = 0;
    c.endSec = 60;
    c.titleZh = title;
    c.titleEn = QStringLiteral("Card ") + title;
    c.points.emplace_back(pelmor::newUuid(), QStringLiteral("Heat flows"), QStringLiteral("热量流动"), false,
                          pelmor::NoteSource::ai, std::vector<pelmor::AudioSpan>{}, false);
    c.x = x;
    c.y = y;
    return c;
}

// QUuid writes lower case, while the ids in result.json are compared here in upper case.
QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// Builds one entry for a command's events array. Without a "space" key the point is given in the
// canvas view's coordinates, as view() computes them; points from axCenter() need "space" set to
// "window". Keys in more are inserted last, so they would replace type or at if they had the same
// name.
QJsonObject ev(const char* type, QJsonArray at, std::initializer_list<std::pair<const char*, QJsonValue>> more = {}) {
    QJsonObject e{{QStringLiteral("type"), QLatin1String(type)}, {QStringLiteral("at"), at}};
    for (const auto& [k, v] : more) e.insert(QLatin1String(k), v);
    return e;
}

// Holds the running program and the command channel to it. hooks must be set, and its folder must
// exist, before the first call of run().
class CanvasHooksRun : public ::testing::Test {
protected:
    Pelmor app;
    QString hooks;
    // Gives each command its own token, so a result left over from an earlier command is not
    // mistaken for the answer.
    int sent = 0;

    // Sends a command and waits for the result that carries its token.
    QJsonObject run(QJsonObject command, int timeoutMs = 30000) {
        const QString token = QStringLiteral("t%1").arg(++sent);
        command.insert(QStringLiteral("token"), token);
        // QSaveFile writes a temporary file and puts it in place on commit, so the program cannot
        // read a half-written command.
        QSaveFile f(hooks + QStringLiteral("/command.json"));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(command).toJson());
        EXPECT_TRUE(f.commit());
        QJsonObject result;
        const bool answered = app.waitUntil(
            [&] {
                QFile r(hooks + QStringLiteral("/result.json"));
                if (!r.open(QIODevice::ReadOnly)) return false;
                // A result that is incomplete parses to an empty object, whose token does not
                // match, and the wait simply goes on.
                result = QJsonDocument::fromJson(r.readAll()).object();
                return result.value(QStringLiteral("token")).toString() == token;
            },
            timeoutMs);
        // ASSERT macros cannot be used in a function that returns a value. After a timeout the
        // test therefore continues with the last result that was read, which may belong to an
        // older command.
        EXPECT_TRUE(answered) << "no result for " << token.toStdString() << "\n" << app.err().toStdString();
        return result;
    }

    // Turns a point dx, dy from a card's top left corner into view coordinates: canvas position
    // times scale plus offset. With scale 0.5, offset x 100, frame x 420 and dx 180 this gives
    // (420 + 180) * 0.5 + 100 = 400. r must be a result taken after the last zoom or pan, or the
    // point will be off.
    static QPointF view(const QJsonObject& r, const QJsonArray& frame, double dx, double dy) {
        const double s = r.value("scale").toDouble();
        const QJsonArray o = r.value("offset").toArray();
        return {(frame[0].toDouble() + dx) * s + o[0].toDouble(), (frame[1].toDouble() + dy) * s + o[1].toDouble()};
    }
    static QJsonArray at(QPointF p) { return QJsonArray{p.x(), p.y()}; }
    // Returns the middle of the first accessibility element with this id, read from a rect of x,
    // y, width and height, or nothing if there is none. Elements without a positive width are
    // passed over, since a click needs an area to land on.
    static std::optional<QPointF> axCenter(const QJsonObject& r, const QString& id) {
        for (const QJsonValue& v : r.value("ax").toArray())
            if (v.toObject().value("id").toString() == id) {
                const QJsonArray rect = v.toObject().value("rect").toArray();
                if (rect[2].toDouble() <= 0) continue;
                return QPointF(rect[0].toDouble() + rect[2].toDouble() / 2, rect[1].toDouble() + rect[3].toDouble() / 2);
            }
        return std::nullopt;
    }
};

TEST_F(CanvasHooksRun, ClicksKeysAndScrollsDriveTheRealCanvas) {
    const QString root = app.home() + QStringLiteral("/library");
    const QString lesson = root + QStringLiteral("/热力学");
    hooks = app.home() + QStringLiteral("/hooks");
    const pelmor::NoteCard a = card(QStringLiteral("热力学第一定律"), 0, 0), b = card(QStringLiteral("熵"), 420, 0);
    pelmor::Chunk sentence;
    sentence.id = pelmor::newUuid();
    sentence.startSec = 3;
    sentence.endSec = 6;
    sentence.en = QStringLiteral("Heat flows from hot to cold.");
    sentence.zh = QStringLiteral("热量从热处流向冷处。");
    {
        // The store exists only inside this block, so it is gone before the program opens the same
        // lesson.
        ASSERT_TRUE(QDir().mkpath(lesson));
        pelmor::LessonStore store(lesson);
        pelmor::LessonCanvas canvas = pelmor::LessonCanvas::fresh(QStringLiteral("热力学"));
        canvas.cards = {a, b};
        store.writeCanvasOrThrow(canvas);
        store.append(sentence);
    }
    app.start({QStringLiteral("--open"), lesson, QStringLiteral("-dataRoot"), root, QStringLiteral("-muted"),
               QStringLiteral("1"), QStringLiteral("-verificationHooks"), hooks});

    // The canvas's input view makes the folder when it installs its hooks.
    ASSERT_TRUE(app.waitUntil([&] { return QFileInfo::exists(hooks); }, 60000)) << app.err().toStdString();

    // The window comes forward at the asked size; the cards stand where the lesson put them.
    QJsonObject r = run({{"size", QJsonArray{1400, 900}}});
    // The number of top-level keys is pinned, so adding or removing one in the result means
    // changing this count as well.
    ASSERT_EQ(r.keys().size(), 19) << QJsonDocument(r).toJson().left(2000).toStdString();
    EXPECT_EQ(r.value("size").toArray(), (QJsonArray{1400, 900}));
    EXPECT_GT(r.value("window").toInt(), 0);
    const QJsonArray input = r.value("input").toArray();
    ASSERT_EQ(input.size(), 4);
    EXPECT_GT(input[2].toDouble(), 300);
    // With the transcript shown, its sentence row and the row's buttons carry their identifiers in the
    // accessibility dump; hidden again, the canvas has its old width.
    const std::optional<QPointF> transcriptToggle = axCenter(r, QStringLiteral("toggle-transcript"));
    ASSERT_TRUE(transcriptToggle);
    QJsonObject shown = run({{"events", QJsonArray{ev("click", at(*transcriptToggle), {{"space", "window"}})}}});
    QStringList ids;
    for (const QJsonValue& v : shown.value("ax").toArray()) ids << v.toObject().value("id").toString();
    for (const char* prefix : {"transcript-row-", "transcript-select-", "transcript-play-"})
        EXPECT_TRUE(ids.contains(QLatin1String(prefix) + idText(sentence.id))) << prefix << "\n" << ids.join(' ').toStdString();
    // The second click uses the same point, which works only while the toggle stays in place when
    // the transcript appears. The new r matters too, because later positions are worked out from
    // it.
    r = run({{"events", QJsonArray{ev("click", at(*transcriptToggle), {{"space", "window"}})}}});
    EXPECT_EQ(r.value("input").toArray(), input);
    const QJsonArray cards = r.value("cards").toArray();
    ASSERT_EQ(cards.size(), 2);
    EXPECT_EQ(cards[0].toObject().value("id").toString(), idText(a.id));
    EXPECT_EQ(cards[1].toObject().value("id").toString(), idText(b.id));
    const QJsonArray frameA = cards[0].toObject().value("frame").toArray(),
                     frameB = cards[1].toObject().value("frame").toArray();
    EXPECT_EQ(frameA[0].toDouble(), 0);
    EXPECT_EQ(frameA[1].toDouble(), 0);
    // No width was given to the card, so 360 comes from the layout. The second card starts at 420,
    // 60 units past the first one's right edge.
    EXPECT_EQ(frameA[2].toDouble(), 360);
    EXPECT_EQ(frameB[0].toDouble(), 420);
    bool titleGlyphs = false;
    // The Chinese title has seven characters and should give one glyph each. The flag stays false
    // if no titleZh run is reported at all.
    for (const QJsonValue& run : cards[0].toObject().value("runs").toArray())
        if (run.toObject().value("field").toString() == QStringLiteral("titleZh"))
            titleGlyphs = run.toObject().value("glyphs").toArray().size() == 7;
    EXPECT_TRUE(titleGlyphs);

    // Ctrl + scroll zooms about the pointer: the canvas point under it stays put.
    const double s0 = r.value("scale").toDouble();
    const QJsonArray o0 = r.value("offset").toArray();
    const QPointF pointer(300, 200);
    r = run({{"events", QJsonArray{ev("scroll", at(pointer), {{"dy", 10}, {"flags", QJsonArray{"cmd"}}})}}});
    const double s1 = r.value("scale").toDouble();
    const QJsonArray o1 = r.value("offset").toArray();
    // A dy of 10 multiplies the scale by exp(0.12), about 1.127, and the scale is capped at 3.
    EXPECT_NEAR(s1, std::min(3.0, s0 * std::exp(0.12)), 1e-6);
    // Subtracting the offset and dividing by the scale is the reverse of view(); an equal result
    // before and after means that the zoom kept its anchor.
    EXPECT_NEAR((pointer.x() - o1[0].toDouble()) / s1, (pointer.x() - o0[0].toDouble()) / s0, 1e-6);
    EXPECT_NEAR((pointer.y() - o1[1].toDouble()) / s1, (pointer.y() - o0[1].toDouble()) / s0, 1e-6);
    // A plain scroll pans by the deltas.
    r = run({{"events", QJsonArray{ev("scroll", at(pointer), {{"dy", -40}, {"dx", 25}})}}});
    // The deltas are added to the offset as they are, without being multiplied or divided by the
    // scale.
    EXPECT_NEAR(r.value("offset").toArray()[0].toDouble(), o1[0].toDouble() + 25, 1e-6);
    EXPECT_NEAR(r.value("offset").toArray()[1].toDouble(), o1[1].toDouble() - 40, 1e-6);

    // Layout mode by its key, then a click on the second card selects it.
    const QPointF empty = view(r, frameA, 0, -30); // above the first card
    // The point empty was computed from the offset after the pan. It can be used again further
    // down because no later command scrolls or zooms.
    r = run({{"events", QJsonArray{ev("click", at(empty)), ev("key", at(empty), {{"text", "l"}, {"code", 37}})}}});
    EXPECT_TRUE(r.value("layout").toBool());
    // 180 is half the card's width of 360, and 20 is a little below its top edge.
    r = run({{"events", QJsonArray{ev("click", at(view(r, frameB, 180, 20)))}}});
    EXPECT_EQ(r.value("selectedCards").toArray(), QJsonArray{idText(b.id)});

    // Out of layout mode, the arrow tool from the palette, and an arrow drawn over empty canvas.
    r = run({{"events", QJsonArray{ev("key", at(empty), {{"code", 53}}), ev("key", at(empty), {{"text", "l"}, {"code", 37}})}}});
    // The l key switches layout mode on and off. Key 53 before it must not have left the mode
    // already, or l would have turned it on again.
    EXPECT_FALSE(r.value("layout").toBool());
    const std::optional<QPointF> arrowTool = axCenter(r, QStringLiteral("canvas-tool-arrow"));
    ASSERT_TRUE(arrowTool) << "no arrow tool in the accessibility tree";
    r = run({{"events", QJsonArray{ev("click", at(*arrowTool), {{"space", "window"}})}}});
    EXPECT_EQ(r.value("tool").toString(), QStringLiteral("arrow"));
    // Below the cards, where the canvas is empty.
    const double below = frameA[3].toDouble() + 40;
    // Both ends are given in canvas units and then converted: the arrow runs 200 to the right and
    // 80 down, starting 40 below the first card.
    const QPointF from = view(r, frameA, 20, below), to = view(r, frameA, 220, below + 80);
    QJsonArray draw{ev("down", at(from))};
    // The drags stop at a quarter, half, three quarters and the full way, so the last one already
    // stands where the button is released. Dividing by 4.0 avoids integer division, which would
    // give 0 for the first three.
    for (int i = 1; i <= 4; ++i) draw.append(ev("drag", at(from + (to - from) * (i / 4.0))));
    draw.append(ev("up", at(to)));
    r = run({{"events", draw}});
    const QJsonArray shapes = r.value("shapes").toArray();
    ASSERT_EQ(shapes.size(), 1) << QJsonDocument(r).toJson().left(1500).toStdString() << app.err().toStdString();
    const QJsonObject arrow = shapes[0].toObject();
    EXPECT_EQ(arrow.value("kind").toString(), QStringLiteral("arrow"));
    // No colour was chosen in the test, so the arrow must carry the ink that the same result
    // reports.
    EXPECT_EQ(arrow.value("color").toString(), r.value("ink").toString());
    EXPECT_TRUE(arrow.value("createdAt").isDouble());
    const double s = r.value("scale").toDouble();
    const QJsonArray o = r.value("offset").toArray();
    // Converted back to canvas units, the start should have an x of about 20, as the first card
    // stands at 0; a difference of up to one unit is accepted.
    EXPECT_NEAR(arrow.value("from").toObject().value("x").toDouble(), (from.x() - o[0].toDouble()) / s, 1.0);
    EXPECT_NEAR(arrow.value("to").toObject().value("y").toDouble(), (to.y() - o[1].toDouble()) / s, 1.0);

    app.terminate();
    // The program has to end within 30 seconds of being asked to, otherwise the test fails.
    ASSERT_TRUE(app.waitForExit(30000));
}

} // namespace
