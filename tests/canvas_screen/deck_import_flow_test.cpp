// The canvas tab's import over a real lesson model: the deck installed into the open lesson, the
// refusals before any work, and a lesson switched while the PDF was being prepared.
#include "lesson_open.h"
#include "open_fixture.h"

#include "records/background.h"
#include "records/ids.h"
#include "canvas_screen/canvas_deck_import.h"
#include "canvas_screen/deck_importer.h"
#include "deck_fixtures.h"

#include <QCoreApplication>

using namespace pelmor;
using namespace pelmor::opentest;

namespace {

class DeckImportFlow : public OpenTest {
protected:
    QString pdf;
    NoteCard card = makeCard(QStringLiteral("特征值"));

    void SetUp() override {
        OpenTest::SetUp();
        pdf = dir.filePath(QStringLiteral("slides.pdf"));
        ASSERT_TRUE(decktest::writePdf(pdf, {{960, 540}, {960, 540}, {595, 842}, {960, 540}}));
        LessonFiles files(lesson());
        files.snapshot({card}, std::nullopt);
    }

    // Runs one import and waits for its outcome: none for success, else the failure's text.
    std::optional<QString> runImport() {
        bool finished = false;
        std::optional<QString> failure;
        CanvasDeckImport::importPDF(*model, pdf, [&](std::optional<Error> e) {
            finished = true;
            if (e) failure = e->description();
        });
        EXPECT_TRUE(testsupport::waitUntil([&] { return finished; }, 20000));
        return failure;
    }
    QStringList staging(const QString& folder) const {
        return QDir(folder).entryList({QStringLiteral(".deck-import-*")}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

} // namespace

TEST_F(DeckImportFlow, TheDeckLandsInTheOpenLessonAndItsCanvas) {
    testsupport::openLessonAndWait(*model, lesson());
    EXPECT_EQ(runImport(), std::nullopt);
    ASSERT_TRUE(model->canvas().deck);
    EXPECT_EQ(model->canvas().deck->pageCount, 4);
    EXPECT_EQ(model->canvas().cards.size(), 1u) << "cards untouched";
    EXPECT_EQ(QDir(lessonFile(QStringLiteral("deck-thumbs"))).entryList(QDir::Files).size(), 4);
    EXPECT_TRUE(staging(lesson()).isEmpty());

    // Reopened, the lesson still has its deck.
    model = std::make_unique<LessonModel>(&translator, &whisper, settings);
    testsupport::openLessonAndWait(*model, lesson());
    ASSERT_TRUE(model->canvas().deck);
    EXPECT_EQ(model->canvas().deck->pages.size(), 4u);

    // A second import is told the lesson has a deck (not that the lesson changed).
    EXPECT_EQ(runImport(), QStringLiteral("这节课已有讲义或同名文件。为保留页码关联，暂不支持覆盖讲义。"));
}

TEST_F(DeckImportFlow, NoWritableLessonNoImport) {
    EXPECT_EQ(runImport(), QStringLiteral("课程已切换或变为只读，未导入讲义。")) << "no lesson open";
    const auto holder = std::make_unique<LessonStore>(lesson());
    testsupport::openLessonAndWait(*model, lesson());
    ASSERT_TRUE(model->readOnly());
    EXPECT_EQ(runImport(), QStringLiteral("课程已切换或变为只读，未导入讲义。"));
    EXPECT_TRUE(staging(lesson()).isEmpty());
    EXPECT_FALSE(QFile::exists(lessonFile(QStringLiteral("deck.pdf"))));
}

TEST_F(DeckImportFlow, ALessonSwitchedDuringThePreparationGetsNoDeck) {
    const QString other = dir.filePath(QStringLiteral("other"));
    {
        LessonFiles files(other);
        files.snapshot({}, std::nullopt);
    }
    testsupport::openLessonAndWait(*model, lesson());
    bool finished = false;
    std::optional<QString> failure;
    CanvasDeckImport::importPDF(*model, pdf, [&](std::optional<Error> e) {
        finished = true;
        if (e) failure = e->description();
    });
    // The preparation's result can only arrive through the event loop, after this switch.
    testsupport::openLessonAndWait(*model, other);
    ASSERT_TRUE(testsupport::waitUntil([&] { return finished; }, 20000));
    EXPECT_EQ(failure, QStringLiteral("课程已切换或变为只读，未导入讲义。"));
    EXPECT_TRUE(staging(lesson()).isEmpty());
    EXPECT_FALSE(QFile::exists(lessonFile(QStringLiteral("deck.pdf"))));
    EXPECT_FALSE(model->canvas().deck);
}

TEST_F(DeckImportFlow, AModelThatGoesStopsThePreparationAndLeavesNoStaging) {
    testsupport::openLessonAndWait(*model, lesson());
    bool called = false;
    CanvasDeckImport::importPDF(*model, pdf, [&](std::optional<Error>) { called = true; });
    model.reset();
    backgroundPool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
    EXPECT_TRUE(staging(lesson()).isEmpty());
    EXPECT_FALSE(QFile::exists(lessonFile(QStringLiteral("deck.pdf"))));
}

// A deck import killed with the program leaves its staging folder (a copy of the PDF and the pages made
// so far). The lesson opened writable again (its lock held) gets rid of it; opened read-only, while
// another holder of the lock may be importing into it, it keeps it.
TEST_F(DeckImportFlow, StagingLeftByAKilledImportGoesWhenTheLessonIsNextOpenedWritable) {
    const QString stale = lessonFile(QStringLiteral(".deck-import-") + uuidText(newUuid()));
    ASSERT_TRUE(QDir().mkpath(stale + QStringLiteral("/deck-thumbs")));
    ASSERT_TRUE(decktest::writeBytes(stale + QStringLiteral("/deck.pdf"), "%PDF-"));
    ASSERT_TRUE(decktest::writeBytes(stale + QStringLiteral("/deck-thumbs/0.png"), "png"));
    CanvasDeckImport::Tracker::of(*model);

    {
        const auto holder = std::make_unique<LessonStore>(lesson());
        testsupport::openLessonAndWait(*model, lesson());
        ASSERT_TRUE(model->readOnly());
        backgroundPool().waitForDone();
        EXPECT_EQ(staging(lesson()), QStringList{QDir(stale).dirName()}) << "swept without the lesson's lock";
    }
    testsupport::openLessonAndWait(*model, lesson());
    ASSERT_FALSE(model->readOnly());
    EXPECT_TRUE(testsupport::waitUntil([&] { return staging(lesson()).isEmpty(); }, 20000));
    EXPECT_TRUE(QFile::exists(lessonFile(QStringLiteral("canvas.json"))));
    EXPECT_EQ(runImport(), std::nullopt) << "the lesson takes a deck afterwards";
}
