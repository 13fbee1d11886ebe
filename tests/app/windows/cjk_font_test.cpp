// Chinese text: the font choice, and every text of the app's windows drawn with real glyphs (no
// boxes) from the interface font or the chosen Chinese font.
#include "app/windows/cjk_font.h"
#include "app/windows/recording_consent_sheet.h"
#include "app/windows/settings_view.h"
#include "app/windows/subtitle_strip.h"
#include "app/windows/subtitle_window.h"
#include "windows_fixture.h"

#include <QAbstractButton>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRawFont>
#include <QTextLayout>

using namespace pelmor;
using namespace pelmor::windowtest;

namespace {

TEST(CjkFontChoice, OnlyWhenTheInterfaceFontHasNoChinese) {
    const QStringList installed{"AR PL UMing CN", "WenQuanYi Micro Hei", "Some Other Han"};
    EXPECT_EQ(CjkFont::choose(true, installed), "") << "the interface font writes Chinese itself";
    EXPECT_EQ(CjkFont::choose(false, {}), "") << "nothing to choose from";
    EXPECT_EQ(CjkFont::choose(false, installed), "WenQuanYi Micro Hei") << "the preferred order, not the list's";
    EXPECT_EQ(CjkFont::choose(false, {"Some Other Han"}), "Some Other Han");
    EXPECT_EQ(CjkFont::choose(false, {"wenquanyi micro hei"}), "WenQuanYi Micro Hei");
}

// Every character of the windows' texts, with the placeholders and state texts that come and go.
QString windowTexts(QWidget& root) {
    QString all;
    for (const QLabel* l : root.findChildren<QLabel*>()) all += l->text();
    for (const QAbstractButton* b : root.findChildren<QAbstractButton*>()) all += b->text();
    for (const QGroupBox* g : root.findChildren<QGroupBox*>()) all += g->title();
    for (const QLineEdit* e : root.findChildren<QLineEdit*>()) all += e->placeholderText();
    return all + root.windowTitle();
}

class ChineseText : public WindowTest {};

TEST_F(ChineseText, EveryTextOfTheWindowsHasGlyphs) {
    const QString chosen = CjkFont::ensure();
    const QFont interface = QApplication::font();
    QStringList families{QFontInfo(interface).family()};
    if (!chosen.isEmpty()) families << chosen;
    std::vector<QRawFont> fonts;
    for (const QString& family : families) fonts.push_back(QRawFont::fromFont(QFont(family)));

    QString texts;
    {
        SettingsView settingsView(*model, translator, whisper);
        texts += windowTexts(settingsView);
        RecordingConsentSheet sheet({}, {});
        texts += windowTexts(sheet);
        SubtitleWindow subtitles(*model);
        texts += windowTexts(subtitles);
    }
    for (auto s : {LessonModel::SessionState::idle, LessonModel::SessionState::listening, LessonModel::SessionState::paused})
        texts += SubtitleStrip::placeholder(s);
    texts += "正在听课已暂停本课原文句已保存（首次整理时验证 Key）已清除保存失败，原 Key 未更改：本机已保存（尚未验证有效性）未填写"
             "当前：未开课重试下载 / 加载模型正在保存原声没听懂老师强调关闭缺段提示知道了…";
    texts += WhisperEngine::State::downloading(0.5).label() + WhisperEngine::State::loading().label() +
             WhisperEngine::State::ready().label() + WhisperEngine::State::idle().label() +
             WhisperEngine::State::missing().label();

    QString missing;
    for (const uint c : texts.toUcs4()) {
        if (QChar::isSpace(c)) continue;
        const bool drawn = std::any_of(fonts.begin(), fonts.end(), [&](const QRawFont& f) { return f.supportsCharacter(c); });
        if (!drawn && !missing.contains(QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1)))
            missing += QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1);
    }
    EXPECT_TRUE(missing.isEmpty()) << "no glyph in " << families.join(", ").toStdString() << " for: " << missing.toStdString();
}

TEST_F(ChineseText, ChineseIsDrawnWithTheChosenFamily) {
    if (QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty())
        GTEST_SKIP() << "no Chinese font installed";
    const QString chosen = CjkFont::ensure();
    const QString expected = chosen.isEmpty() ? QFontInfo(QApplication::font()).family() : chosen;
    QTextLayout layout(QStringLiteral("正在听课"), QApplication::font());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const auto runs = layout.glyphRuns();
    ASSERT_FALSE(runs.isEmpty());
    for (const QGlyphRun& run : runs) EXPECT_EQ(run.rawFont().familyName().toLower(), expected.toLower());
}

} // namespace
