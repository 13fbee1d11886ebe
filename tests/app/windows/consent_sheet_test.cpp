// The recording consent sheet: its texts and buttons in order, and which key or button calls which
// callback (and nothing else).
#include "app/windows/recording_consent_sheet.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace pelmor;

namespace {

// Each test drives a real sheet over a host window and checks what it reports. The fixture passes
// two callbacks that only write into a shared record: a choice appends its bool, a cancel adds one
// to a counter. Keys and clicks are sent as Qt test events, so the assertions read the record and
// the sheet's visibility afterwards. The record accumulates within a test, so expected values
// include the earlier presses.
struct Calls {
    std::vector<bool> chosen;
    int cancelled = 0;
};

class ConsentSheet : public ::testing::Test {
protected:
    Calls calls;
    QWidget host;
    // Declared last so it is destroyed first: the sheet is a child of host and its callbacks write
    // to calls, so both must outlive it.
    std::unique_ptr<RecordingConsentSheet> sheet;

    void SetUp() override {
        host.resize(900, 640);
        host.show();
        sheet = std::make_unique<RecordingConsentSheet>([this](bool save) { calls.chosen.push_back(save); },
                                                        [this] { ++calls.cancelled; }, &host);
        sheet->show();
        // Geometry is checked later, so the sheet must be laid out and on screen first. A failure
        // here skips the test body.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
    }
};

// Returns the texts in child order, which need not be the order on screen. Word joiners are
// dropped and no-break spaces become plain ones, so invisible line-break control does not affect
// the comparison.
std::vector<QString> labelTexts(const QWidget& w) {
    std::vector<QString> out;
    for (const QLabel* l : w.findChildren<QLabel*>())
        if (!l->text().isEmpty()) out.push_back(QString(l->text()).remove(QChar(0x2060)).replace(QChar(0x00A0), u' ')); // as drawn
    return out;
}

TEST_F(ConsentSheet, ShowsTheQuestionTextsAndButtonsInOrder) {
    const std::vector<QString> expected{
        "要保存这节课的原声吗？",
        "保存后，课后可以点句回放。录音只保存在这节课的文件夹里（16 kHz 单声道，约 115 MB/小时）。",
        "录音前请先确认学校和老师允许。",
        "设置默认不保存；本次选择只对这节课生效。开始按钮旁可随课选择，设置可更改以后课程的默认值。不保存仍有字幕和笔记，但课后不能回放。",
        "填了 Key 后，每段课的英文字幕和中文翻译会发给 Anthropic（Claude）整理成卡片，下课后整节文字会再发一次生成总结和复习题；原声、PDF、你的标注不会上传。",
    };
    EXPECT_EQ(labelTexts(*sheet), expected);
    // Top to bottom as listed.
    const auto labels = sheet->findChildren<QLabel*>();
    // Starts below zero so that a first label at y 0 still passes; each later label must be
    // strictly lower.
    int lastY = -1;
    for (const QString& text : expected)
        for (const QLabel* l : labels)
            if (QString(l->text()).remove(QChar(0x2060)).replace(QChar(0x00A0), u' ') == text) {
                EXPECT_GT(l->y(), lastY) << text.toStdString();
                lastY = l->y();
            }
    EXPECT_TRUE(sheet->findChild<QLabel*>("consent-permission")->font().weight() >= QFont::DemiBold);

    EXPECT_EQ(sheet->cancelButton()->text(), "取消");
    EXPECT_EQ(sheet->skipButton()->text(), "不保存并开始");
    EXPECT_EQ(sheet->saveButton()->text(), "保存原声并开始");
    // "取消" on the left; the two choices on the right, the default one last.
    EXPECT_LT(sheet->cancelButton()->geometry().right(), sheet->skipButton()->x());
    EXPECT_LT(sheet->skipButton()->geometry().right(), sheet->saveButton()->x());
    EXPECT_LE(sheet->cancelButton()->x(), 24);
    // right() is x + width - 1, hence the extra 1: in a sheet 400 wide, a button ending at a 24 px
    // margin has right() 375.
    EXPECT_GE(sheet->saveButton()->geometry().right(), sheet->width() - 24 - 1);
    EXPECT_TRUE(sheet->saveButton()->isDefault());
    EXPECT_FALSE(sheet->skipButton()->isDefault());

    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->width(), RecordingConsentSheet::sheetWidth);
    // The long texts wrap within the width and are shown whole.
    for (const QLabel* l : labels) {
        if (l->wordWrap()) {
            // A label lower than its wrapped text needs at its current width would cut off the
            // last lines.
            EXPECT_GE(l->height(), l->heightForWidth(l->width())) << l->text().toStdString();
        }
    }
}

TEST_F(ConsentSheet, ReturnChoosesToSaveWhicheverButtonHasTheFocus) {
    for (QPushButton* focused : {sheet->cancelButton(), sheet->skipButton(), sheet->saveButton()}) {
        focused->setFocus();
        QTest::keyClick(focused, Qt::Key_Return);
    }
    // The keypad's Enter is a separate key code from Return. Sent to the sheet itself, it gives
    // the fourth true after one from each focused button.
    QTest::keyClick(sheet.get(), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(calls.chosen, (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(calls.cancelled, 0);
}

TEST_F(ConsentSheet, EscapeCancelsAndLeavesClosingToTheHost) {
    QTest::keyClick(sheet.get(), Qt::Key_Escape);
    EXPECT_EQ(calls.cancelled, 1);
    EXPECT_TRUE(calls.chosen.empty());
    EXPECT_TRUE(sheet->isVisible()) << "the host closes the sheet";

    // The host closing it says nothing more.
    sheet->done(QDialog::Rejected);
    EXPECT_FALSE(sheet->isVisible());
    // Still the one from Escape: done() hides the sheet without calling back.
    EXPECT_EQ(calls.cancelled, 1);
}

TEST_F(ConsentSheet, EachButtonCallsItsOwnCallbackOncePerPress) {
    QTest::mouseClick(sheet->skipButton(), Qt::LeftButton);
    EXPECT_EQ(calls.chosen, (std::vector<bool>{false}));
    QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
    // The second click can only land because the first left the sheet open.
    EXPECT_EQ(calls.chosen, (std::vector<bool>{false, true}));
    EXPECT_EQ(calls.cancelled, 0);
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(calls.cancelled, 1);
    EXPECT_EQ(calls.chosen.size(), 2u);
    // Closing the window counts as cancelling.
    sheet->close();
    // One from the button and one from close().
    EXPECT_EQ(calls.cancelled, 2);
}

// Calling an empty std::function throws, so the sheet has to test each callback before using it.
TEST(ConsentSheetAlone, EmptyCallbacksMakeButtonsAndKeysThatDoNothing) {
    RecordingConsentSheet sheet({}, {});
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    for (QPushButton* b : {sheet.cancelButton(), sheet.skipButton(), sheet.saveButton()}) QTest::mouseClick(b, Qt::LeftButton);
    QTest::keyClick(&sheet, Qt::Key_Return);
    QTest::keyClick(&sheet, Qt::Key_Escape);
    // A plain QDialog would hide on Escape; here closing is left to the host even when there is no
    // callback to tell it.
    EXPECT_TRUE(sheet.isVisible());
}

} // namespace
