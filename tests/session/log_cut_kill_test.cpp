// The program killed while the board log is cut to what keeps its meaning at its cap, then the lesson
// opened again, many times over one lesson: a child process deletes the raw card of the lesson and
// brings it back with undo, as the window does, under a cap a few lines of the card fill, and is killed
// at a moment of the cut (while the shorter log is written, once it is in place, once the change it
// carries is applied), with its snapshots landing as they come or held back. Each opening shows the
// board the log on disk holds, never a card it does not hold, stays writable and leaves no temporary
// file of the cut.
#include "lesson_open.h"
#include "open_fixture.h"

#include "records/codec.h"
#include "records/lesson_writer.h"
#include "session/failure_text.h"
#include "session/lesson_cards.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <atomic>
#include <csignal>
#include <cstdio>

using namespace pelmor;
using namespace pelmor::opentest;
using Cut = LessonCards::Cut;

namespace {

constexpr char kChildPlan[] = "PELMOR_CUT_CHILD";

const NoteCard* cardOf(const std::vector<NoteCard>& cards, const QUuid& id) {
    for (const NoteCard& c : cards)
        if (c.id == id) return &c;
    return nullptr;
}

// Whether the card is on the canvas by what the board log on disk says last of it (none: as the
// snapshot had it at first, on the canvas).
bool shownByLog(const QString& file, const QUuid& id) {
    bool shown = true;
    for (const BoardOp& op : decodeLines<BoardOp>(fileBytes(file)))
        if (const BoardItem* item = op.item())
            if (const TrashedCard* trashed = item->get<TrashedCard>(); trashed && trashed->card.id == id)
                shown = op.after.has_value();
    return shown;
}

class LogCutKills : public OpenTest {};

// The child half of the next test: deletes and brings back the raw card until the plan's cut, where it
// is killed. Prints "start <shown>" once open, then "asked <shown after>" before each change and
// "landed" once it is applied.
TEST_F(LogCutKills, ChildDeletesAndBringsBackTheRawCardUntilKilled) {
    const QStringList plan = QString::fromUtf8(qgetenv(kChildPlan)).split(QLatin1Char('|'));
    if (plan.size() != 4) GTEST_SKIP() << "run by AKillWhileTheBoardLogIsCutOpensToTheBoardTheLogHolds";
    const QString folder = plan[0];
    const int killAtCut = plan[1].toInt();
    const Cut killAt = Cut(plan[2].toInt());
    const bool snapshotsHeld = plan[3] == QLatin1String("held");
    ASSERT_TRUE(testsupport::openLessonAndWait(*model, folder));
    ASSERT_FALSE(model->readOnly()) << model->readOnlyReason().toStdString();
    ASSERT_LE(model->canvas().cards.size(), 1u);
    const QUuid id = model->canvas().cards.empty() ? model->board().trash.begin()->first : model->canvas().cards.front().id;

    LessonCards& cards = model->document().cards();
    cards.setLargeLinePoints(0); // every line on the log thread, as the window writes a large card's
    const NoteCard& card = cardOf(model->canvas().cards, id) ? *cardOf(model->canvas().cards, id)
                                                             : model->board().trash.at(id).card;
    const qint64 line = encodeLogLine(cardDeletion(card, 0)).size() + 1;
    cards.setLogLimit(3 * line + line / 2); // three lines of the card and a half
    std::atomic<int> cuts{0};
    cards.setCutProbe([&](Cut moment) {
        if (moment == Cut::writing) ++cuts;
        if (cuts == killAtCut && moment == killAt) {
            // Killed while the shorter log is being written, its temporary file half made.
            if (moment == Cut::writing) {
                QFile half(folder + QStringLiteral("/.board.jsonl.tmp-h4Lf0k"));
                if (half.open(QIODevice::WriteOnly)) half.write(QByteArray(line / 2, '{'));
            }
            std::fflush(stdout);
            ::kill(::getpid(), SIGKILL);
        }
    });
    std::optional<LessonWriter::Hold> held;
    if (snapshotsHeld) held.emplace(LessonWriter::shared().hold());

    std::printf("start %d\n", cardOf(model->canvas().cards, id) ? 1 : 0);
    for (int n = 0; n < 40; ++n) {
        const bool shown = cardOf(model->canvas().cards, id);
        std::printf("asked %d\n", shown ? 0 : 1);
        std::fflush(stdout);
        bool finished = false;
        std::exception_ptr failure;
        const auto done = [&](std::exception_ptr f) {
            failure = f;
            finished = true;
        };
        if (shown) model->applyBoardOpsLater({cardDeletion(*cardOf(model->canvas().cards, id), 0)}, done);
        else model->undoLastLater(done);
        ASSERT_TRUE(testsupport::waitUntil([&] { return finished; }));
        ASSERT_FALSE(failure) << failureText(failure).toStdString();
        std::printf("landed\n");
        std::fflush(stdout);
    }
    FAIL() << "the board log was never cut";
}

TEST_F(LogCutKills, AKillWhileTheBoardLogIsCutOpensToTheBoardTheLogHolds) {
    LessonFiles files(lesson());
    std::vector<Chunk> said;
    for (int i = 0; i < 40; ++i)
        said.push_back(files.add(sentence(i * 6.0, i * 6.0 + 5, QStringLiteral("Sentence %1 of the lecture on heat.").arg(i),
                                          QStringLiteral("关于热的讲座的第 %1 句。").arg(i))));
    NoteCard raw = cardOver(QStringLiteral("Raw"), said, 0, said.back().endSec);
    raw.isRaw = true;
    files.snapshot({raw}, std::nullopt);
    files.close();
    const QString board = lessonFile(QStringLiteral("board.jsonl"));

    struct Case {
        int cut;       // the child's first cut, or its second
        Cut at;        // killed there
        bool held;     // its snapshots held back: the one on disk is the one its opening found
    };
    std::vector<Case> cases;
    for (bool held : {false, true})
        for (int cut : {1, 2})
            for (Cut at : {Cut::writing, Cut::written, Cut::applied}) cases.push_back({cut, at, held});
    for (const Case& k : cases) {
        SCOPED_TRACE("cut " + std::to_string(k.cut) + ", moment " + std::to_string(int(k.at)) +
                     (k.held ? ", snapshots held" : ""));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildPlan), QStringList{lesson(), QString::number(k.cut), QString::number(int(k.at)),
                                                                k.held ? QStringLiteral("held") : QStringLiteral("landing")}
                                                        .join(QLatin1Char('|')));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=LogCutKills.ChildDeletesAndBringsBackTheRawCardUntilKilled")});
        ASSERT_TRUE(child.waitForStarted());
        ASSERT_TRUE(child.waitForFinished(120000));
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        ASSERT_EQ(child.exitStatus(), QProcess::CrashExit) << out.toStdString() << child.readAllStandardError().toStdString();

        // The card as the last change that landed left it, and as the one on its way would have.
        std::optional<bool> landed, asked;
        for (const QString& line : out.split(QLatin1Char('\n'))) {
            if (line.startsWith(QStringLiteral("start "))) landed = line.endsWith(QLatin1Char('1'));
            if (line.startsWith(QStringLiteral("asked "))) asked = line.endsWith(QLatin1Char('1'));
            if (line == QLatin1String("landed")) landed = asked;
        }
        ASSERT_TRUE(landed && asked) << out.toStdString();
        const bool logged = shownByLog(board, raw.id);
        EXPECT_TRUE(logged == *landed || logged == *asked) << "the log holds a state the child never had";

        const QString err = stderrOf([&] { ASSERT_TRUE(testsupport::openLessonAndWait(*model, lesson())); });
        ASSERT_FALSE(model->readOnly()) << model->readOnlyReason().toStdString();
        EXPECT_FALSE(err.contains(QStringLiteral("[card"))) << err.toStdString();
        ASSERT_EQ(model->canvas().cards.size(), logged ? 1u : 0u) << err.toStdString();
        if (logged) {
            EXPECT_TRUE(model->canvas().cards.front() == raw);
        }
        EXPECT_EQ(model->board().trash.count(raw.id), logged ? 0u : 1u);
        EXPECT_EQ(model->pendingSince(), int(said.size()));
        model->awaitCanvasWrites();
        EXPECT_FALSE(model->unsavedWarning()) << model->unsavedWarning().value_or(QString()).toStdString();
        EXPECT_EQ(jsonFile(lessonFile(QStringLiteral("canvas.json"))).value(QStringLiteral("cards")).toArray().size(),
                  logged ? 1 : 0);
        EXPECT_EQ(QDir(lesson()).entryList({QStringLiteral(".board.jsonl.tmp-*")}, QDir::Files | QDir::Hidden),
                  QStringList());
        model->document().close();
    }
}

} // namespace
