// The folder editor sheet: enabled save, the texts it hands on, failures shown in place, Escape.
#include "library/history_folder_editor.h"
#include "library/library_store.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace pelmor;

// Drives the folder name sheet with simulated keys and clicks and watches what reaches its two
// callbacks, one given the name and one called on cancel. The editor is built directly, with no
// panel or store behind it, so a failed save is imitated by throwing from the save callback.
// Together the tests hold the sheet to a passive part: it hands on text and shows an error, while
// closing is left to its owner.
TEST(HistoryFolderEditorTest, SaveIsEnabledOnlyForANameThatIsNotBlank) {
    int saves = 0;
    HistoryFolderEditor editor(QString(), true, [&](const QString&) { ++saves; }, {});
    editor.show();
    EXPECT_EQ(editor.windowTitle(), "新建文件夹");
    EXPECT_EQ(editor.width(), 320);
    EXPECT_EQ(editor.nameField()->placeholderText(), "文件夹名称");
    EXPECT_FALSE(editor.saveButton()->isEnabled());
    QTest::keyClicks(editor.nameField(), " \t ");
    EXPECT_FALSE(editor.saveButton()->isEnabled());
    QTest::keyClick(editor.nameField(), Qt::Key_Return);
    EXPECT_EQ(saves, 0) << "Return does nothing while save is disabled";
    QTest::keyClicks(editor.nameField(), "x");
    EXPECT_TRUE(editor.saveButton()->isEnabled());
}

TEST(HistoryFolderEditorTest, ReturnSavesTheNameAsTypedAndAFailureStaysInTheSheet) {
    QStringList saved;
    bool fail = true;
    HistoryFolderEditor editor(QStringLiteral("Maths"), false, [&](const QString& name) {
        saved.append(name);
        // The editor has to catch this itself: Qt does not support exceptions passing through its
        // event dispatch, and the key press below arrives that way.
        if (fail) throw LibraryStore::HistoryFailure(LibraryStore::HistoryFailure::Kind::folderGone);
    }, {});
    editor.show();
    EXPECT_EQ(editor.windowTitle(), "文件夹改名");
    EXPECT_EQ(editor.nameField()->text(), "Maths");
    EXPECT_TRUE(editor.errorLabel()->isHidden());
    QTest::keyClick(editor.nameField(), Qt::Key_End); // the name starts selected
    QTest::keyClicks(editor.nameField(), " 2 ");
    QTest::keyClick(editor.nameField(), Qt::Key_Return);
    EXPECT_EQ(saved, QStringList{"Maths 2 "});
    EXPECT_FALSE(editor.errorLabel()->isHidden());
    EXPECT_EQ(editor.errorLabel()->text(), "这个文件夹已被删除，请刷新后重试。");
    EXPECT_EQ(editor.nameField()->text(), "Maths 2 ") << "the typed text is kept";
    EXPECT_TRUE(editor.isVisible()) << "the editor never closes itself";

    fail = false;
    editor.saveButton()->click();
    EXPECT_EQ(saved.size(), 2);
}

TEST(HistoryFolderEditorTest, EscapeAndCancelCallTheCancelCallback) {
    int cancels = 0;
    HistoryFolderEditor editor(QString(), true, [](const QString&) {}, [&] { ++cancels; });
    editor.show();
    QTest::keyClick(editor.nameField(), Qt::Key_Escape);
    // Escape left the sheet usable, so the button counts as a second cancel: one from the key and
    // one from the click make 2.
    editor.cancelButton()->click();
    EXPECT_EQ(cancels, 2);
}
