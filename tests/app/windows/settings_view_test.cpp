// The settings window: saving and clearing the API key with its feedback, the engine picker with the
// preference it writes and the model preparation it starts, the Whisper controls by state, the
// language pack, the save-audio toggle and the form itself.
#include "app/core/keychain.h"
#include "app/windows/settings_view.h"
#include "recognition/libretranslate_service.h"
#include "records/network_failure.h"
#include "window/screen_fit.h"
#include "window/window_style.h"
#include "windows_fixture.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTest>

#include <sys/stat.h>

using namespace pelmor;
using namespace pelmor::windowtest;
using Kind = WhisperEngine::State::Kind;

namespace {

QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class Settings_ : public WindowTest {
protected:
    std::unique_ptr<SettingsView> view;
    int credentialResets = 0;

    void SetUp() override {
        WindowTest::SetUp();
        QFile::remove(Keychain::file());
        QDir(Keychain::file()).removeRecursively();
    }
    void TearDown() override {
        settle(); // the queued credential resets of this test run now, while it is alive
        view.reset();
        QFile::remove(Keychain::file());
        QDir(Keychain::file()).removeRecursively();
        WindowTest::TearDown();
    }
    void open() {
        view = std::make_unique<SettingsView>(*model, translator, whisper);
        view->credentialsChanged = [this] { ++credentialResets; };
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    template <typename T = QWidget>
    T* child(const char* id) const {
        T* w = view->findChild<T*>(QString::fromLatin1(id));
        EXPECT_NE(w, nullptr) << id;
        return w;
    }
    QLineEdit* field() const { return child<QLineEdit>("settings-key-field"); }
    QLabel* feedback() const { return child<QLabel>("settings-key-feedback"); }
    QString keyStatus() const { return child<QLabel>("settings-key-status")->text(); }
    void type(const QString& text) {
        field()->clear();
        QTest::keyClicks(field(), text);
    }
    void click(const char* id) { QTest::mouseClick(child<QPushButton>(id), Qt::LeftButton); }
    // Clicks a radio button on its round mark.
    void pick(const char* id) {
        auto* radio = child<QRadioButton>(id);
        QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(6, radio->height() / 2));
    }
    QColor feedbackColor() const { return feedback()->palette().color(QPalette::WindowText); }
    // The accent as the feedback's text: readable at 4.5:1 on the form.
    QColor readableOnForm(const QColor& accent) const {
        const QColor text = WindowStyle::readable(accent, feedback()->palette().color(QPalette::Window));
        EXPECT_GE(WindowStyle::contrast(text, feedback()->palette().color(QPalette::Window)), 4.5);
        return text;
    }
    bool preferWhisperStored() const { return settings.boolean(QStringLiteral("preferWhisper"), true); }
};

// ---- the key

TEST_F(Settings_, SavingAKeyStoresItTrimmedInAPrivateFileAndSaysSo) {
    open();
    type(QStringLiteral("  sk-ant-test-abc123 "));
    click("settings-save-key");

    EXPECT_EQ(fileBytes(Keychain::file()), QByteArray("sk-ant-test-abc123"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(Keychain::file()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(model->apiKey(), "sk-ant-test-abc123");
    EXPECT_EQ(field()->text(), "sk-ant-test-abc123") << "the trimmed key goes back into the field";
    EXPECT_EQ(field()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(feedback()->text(), "已保存（首次整理时验证 Key）");
    EXPECT_TRUE(feedback()->isVisible());
    EXPECT_EQ(feedbackColor(), readableOnForm(WindowStyle::green()));
    EXPECT_FALSE(view->keySaveFailed());
    EXPECT_EQ(keyStatus(), "本机已保存（尚未验证有效性）");

    // The request gate hears of the new key afterwards, not within the save.
    EXPECT_EQ(credentialResets, 0);
    settle();
    EXPECT_EQ(credentialResets, 1);
}

TEST_F(Settings_, ClearingOrSavingABlankKeyRemovesTheFile) {
    open();
    type(QStringLiteral("sk-ant-test-first"));
    click("settings-save-key");
    ASSERT_TRUE(QFile::exists(Keychain::file()));

    for (const char* how : {"blank", "clear", "clear again"}) {
        if (QByteArray(how) == "blank") {
            type(QStringLiteral(" \t "));
            click("settings-save-key");
        } else {
            click("settings-clear-key");
        }
        EXPECT_FALSE(QFile::exists(Keychain::file())) << how;
        EXPECT_EQ(model->apiKey(), "") << how;
        EXPECT_EQ(feedback()->text(), "已清除") << how;
        EXPECT_EQ(feedbackColor(), readableOnForm(WindowStyle::green())) << how;
        EXPECT_EQ(keyStatus(), "未填写") << how;
    }
    settle();
    EXPECT_EQ(credentialResets, 4);
}

TEST_F(Settings_, AFailedSaveKeepsTheOldKeyEverywhereAndSaysWhyInRed) {
    open();
    type(QStringLiteral("sk-ant-test-old"));
    click("settings-save-key");
    settle();
    // A folder where the key file belongs: the new file cannot take its place.
    QFile::remove(Keychain::file());
    ASSERT_TRUE(QDir().mkpath(Keychain::file() + QStringLiteral("/blocker")));
    model->setApiKey(QStringLiteral("sk-ant-test-old"));

    type(QStringLiteral("sk-ant-test-new"));
    click("settings-save-key");
    EXPECT_TRUE(view->keySaveFailed());
    EXPECT_TRUE(feedback()->text().startsWith("保存失败，原 Key 未更改：")) << feedback()->text().toStdString();
    EXPECT_GT(feedback()->text().size(), QStringLiteral("保存失败，原 Key 未更改：").size());
    EXPECT_EQ(feedbackColor(), readableOnForm(WindowStyle::red()));
    EXPECT_EQ(model->apiKey(), "sk-ant-test-old");
    EXPECT_EQ(field()->text(), "sk-ant-test-new") << "the typed text stays";
    EXPECT_EQ(keyStatus(), "本机已保存（尚未验证有效性）");
    settle();
    EXPECT_EQ(credentialResets, 1) << "only the successful save";
    // No temporary file is left behind.
    const QStringList left = QDir(QFileInfo(Keychain::file()).absolutePath()).entryList({".key-*"}, QDir::Files | QDir::Hidden);
    EXPECT_TRUE(left.isEmpty()) << left.join(',').toStdString();

    // Typing does not clear the outcome; the next save replaces it.
    QTest::keyClicks(field(), QStringLiteral("x"));
    EXPECT_TRUE(view->keySaveFailed());
}

TEST_F(Settings_, ReturnInTheKeyFieldSavesNothing) {
    open();
    type(QStringLiteral("sk-ant-test-typed"));
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_FALSE(QFile::exists(Keychain::file()));
    EXPECT_EQ(model->apiKey(), "");
    EXPECT_TRUE(view->keyFeedback().isEmpty());
    EXPECT_FALSE(feedback()->isVisible());
}

TEST_F(Settings_, OpeningShowsTheStoredKeyAndForgetsTheLastOutcome) {
    model->setApiKey(QStringLiteral("sk-ant-test-stored"));
    open();
    EXPECT_EQ(field()->text(), "sk-ant-test-stored");
    EXPECT_EQ(view->key(), "sk-ant-test-stored");
    click("settings-clear-key");
    EXPECT_EQ(view->keyFeedback(), "已清除");

    view->hide();
    model->setApiKey(QStringLiteral("sk-ant-test-again"));
    view->show();
    EXPECT_TRUE(view->keyFeedback().isEmpty());
    EXPECT_FALSE(feedback()->isVisible());
    EXPECT_EQ(field()->text(), "sk-ant-test-again");
}

// ---- the engine

TEST_F(Settings_, PickingAnEngineStoresThePreferenceAndEndsTheCommandLineChoice) {
    settings.setValue(QStringLiteral("preferWhisper"), true);
    model->engineOverride = true; // "--engine whisper"
    open();
    EXPECT_EQ(view->engine(), SettingsView::whisperValue);
    EXPECT_TRUE(model->engineOverride.has_value()) << "opening on the same value is no change";

    pick("settings-engine-system");
    EXPECT_EQ(view->engine(), SettingsView::systemValue);
    EXPECT_FALSE(model->engineOverride.has_value());
    ASSERT_TRUE(settings.contains(QStringLiteral("preferWhisper")));
    EXPECT_FALSE(preferWhisperStored());
    EXPECT_FALSE(model->preferWhisper());
    EXPECT_EQ(whisper.state().kind, Kind::idle) << "choosing the system recogniser never touches the model";
    EXPECT_FALSE(whisper.isPreparing());

    model->engineOverride = false; // as if the command line had another say
    pick("settings-engine-whisper");
    EXPECT_FALSE(model->engineOverride.has_value());
    EXPECT_TRUE(preferWhisperStored());
    EXPECT_TRUE(model->preferWhisper());
    EXPECT_TRUE(whisper.isPreparing()) << "an idle model is prepared";
}

TEST_F(Settings_, OpeningOnThePlatformRecogniserIsAChangeThatClearsTheOverride) {
    settings.setValue(QStringLiteral("preferWhisper"), true);
    model->engineOverride = false; // "--engine system"
    open();
    EXPECT_EQ(view->engine(), SettingsView::systemValue);
    EXPECT_TRUE(child<QRadioButton>("settings-engine-system")->isChecked());
    EXPECT_FALSE(model->engineOverride.has_value());
    EXPECT_FALSE(preferWhisperStored());
}

TEST_F(Settings_, ChoosingWhisperPreparesTheModelOnlyWhenItIsNotOnItsWay) {
    settings.setValue(QStringLiteral("preferWhisper"), false);
    open();
    auto chooseWhisper = [&] {
        pick("settings-engine-system");
        pick("settings-engine-whisper");
    };

    // Downloading: no second preparation.
    whisper.prepare();
    ASSERT_TRUE(testsupport::waitUntil([&] { return whisper.state().kind == Kind::downloading; }));
    chooseWhisper();
    settle();
    EXPECT_EQ(runtime->downloads, 1);

    // Ready: nothing is loaded again.
    finishPreparation();
    ASSERT_EQ(whisper.state().kind, Kind::ready);
    ASSERT_EQ(runtime->loads, 1);
    chooseWhisper();
    EXPECT_FALSE(whisper.isPreparing());
    settle();
    EXPECT_EQ(runtime->loads, 1);
    EXPECT_EQ(whisper.state().kind, Kind::ready);
}

TEST_F(Settings_, ChoosingWhisperAfterAFailureTriesAgain) {
    settings.setValue(QStringLiteral("preferWhisper"), false);
    runtime->noEngine = QStringLiteral("没有推理引擎");
    whisper.prepare();
    ASSERT_TRUE(testsupport::waitUntil([&] { return whisper.state().kind == Kind::failed && !whisper.isPreparing(); }));
    open();
    pick("settings-engine-whisper");
    EXPECT_TRUE(whisper.isPreparing());
}

TEST_F(Settings_, TheModelControlsFollowTheEngineState) {
    open();
    auto button = child<QPushButton>("settings-whisper-prepare");
    auto progress = child<QProgressBar>("settings-whisper-progress");
    auto status = child<QLabel>("settings-whisper-status");

    // idle
    EXPECT_EQ(status->text(), "Whisper：未检查");
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(button->text(), "下载 / 加载模型");
    EXPECT_FALSE(progress->isVisible());

    // downloading: the bar, no button
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(testsupport::waitUntil([&] { return whisper.state() == WhisperEngine::State::downloading(0.25); }));
    EXPECT_EQ(status->text(), "Whisper：下载模型 25%");
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(progress->width(), 120);
    EXPECT_EQ(progress->value(), progress->maximum() / 4);
    EXPECT_FALSE(button->isVisible());

    // ready: neither
    finishPreparation();
    EXPECT_EQ(status->text(), "Whisper：就绪（base.en）");
    EXPECT_FALSE(button->isVisible());
    EXPECT_FALSE(progress->isVisible());
}

TEST_F(Settings_, AFailedModelOffersRetry) {
    runtime->noEngine = QStringLiteral("没有推理引擎");
    open();
    QTest::mouseClick(child<QPushButton>("settings-whisper-prepare"), Qt::LeftButton);
    ASSERT_TRUE(testsupport::waitUntil([&] { return whisper.state().kind == Kind::failed && !whisper.isPreparing(); }));
    auto button = child<QPushButton>("settings-whisper-prepare");
    EXPECT_EQ(child<QLabel>("settings-whisper-status")->text(), "Whisper：模型加载失败：没有推理引擎");
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(button->text(), "重试");
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(whisper.isPreparing());
}

TEST_F(Settings_, AnUnreachableModelServerIsToldInPlainChineseWhollyWithTheLibraryTextInTheTooltip) {
    const NetworkFailure failure = NetworkFailure::describe(
        QNetworkReply::HostNotFoundError, 0, QStringLiteral("Host huggingface.co not found"),
        QUrl(QStringLiteral("https://huggingface.co/api/models/openai/whisper-large-v3-turbo/tree/main")),
        QStringLiteral("模型服务器"));
    runtime->downloadFails = Error(QStringLiteral("WhisperHub"), 1, failure.text, failure.detail);
    open();
    QTest::mouseClick(child<QPushButton>("settings-whisper-prepare"), Qt::LeftButton);
    ASSERT_TRUE(testsupport::waitUntil([&] { return whisper.state().kind == Kind::failed && !whisper.isPreparing(); }));
    settle();
    auto* status = child<QLabel>("settings-whisper-status");
    auto* retry = child<QPushButton>("settings-whisper-prepare");
    EXPECT_EQ(status->text(), "Whisper：模型下载失败：无法连接模型服务器（huggingface.co），请检查网络后重试");
    EXPECT_TRUE(status->toolTip().contains("Host huggingface.co not found")) << status->toolTip().toStdString();
    // Every word shows: the label wraps inside the form, beside the retry button, never under it.
    EXPECT_TRUE(status->wordWrap());
    EXPECT_GE(status->height(), status->heightForWidth(status->width()));
    const QRect text(status->mapTo(view.get(), QPoint(0, 0)), status->size());
    const QRect button(retry->mapTo(view.get(), QPoint(0, 0)), retry->size());
    EXPECT_FALSE(text.intersects(button));
    EXPECT_TRUE(view->rect().contains(text));
}

TEST_F(Settings_, TheCurrentEngineLineNamesTheRunningEngine) {
    open();
    auto current = child<QLabel>("settings-current-engine");
    EXPECT_EQ(current->text(), "当前：未开课");
    model->transcriptPipeline().liveLine().setEngine(QStringLiteral("Whisper"), QStringLiteral("large-v3-turbo · en"));
    model->sessionMachine().assume(LessonModel::SessionState::listening);
    EXPECT_EQ(current->text(), "当前：Whisper（large-v3-turbo · en）");
    model->sessionMachine().assume(LessonModel::SessionState::idle);
    EXPECT_EQ(current->text(), "当前：未开课");
}

// ---- language pack, save-audio, form

TEST_F(Settings_, TheLanguagePackButtonAsksForPreparationAndRestartsTheSessions) {
    open();
    settle();
    EXPECT_EQ(child<QLabel>("settings-translation-status")->text(), "翻译：本地语言包已就绪");
    const int version = translator.configuration().version;
    int restarts = 0;
    QObject::connect(&translator, &Translator::configurationChanged, [&] { ++restarts; });
    click("settings-language-pack");
    EXPECT_TRUE(translator.prepareRequested());
    EXPECT_EQ(translator.configuration().version, version + 1);
    EXPECT_EQ(restarts, 1);
}

// While a translation server translates there is no language pack to download: the section names the
// server and offers no "下载".
TEST_F(Settings_, AServerThatTranslatesTakesThePlaceOfTheLanguagePack) {
    Translator served(std::make_shared<LibreTranslateService>(QUrl(QStringLiteral("http://127.0.0.1:5000"))));
    SettingsView settings(*model, served, whisper);
    settings.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&settings));
    auto* section = settings.findChild<QGroupBox*>(QStringLiteral("settings-section-translation"));
    ASSERT_TRUE(section);
    EXPECT_EQ(section->title(), QStringLiteral("翻译（翻译服务器，英文 → 简体中文）"));
    EXPECT_EQ(settings.findChild<QPushButton*>(QStringLiteral("settings-language-pack")), nullptr) << "a pack to download";
    auto* server = settings.findChild<QLabel*>(QStringLiteral("settings-translation-server"));
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->isVisible());
    EXPECT_TRUE(server->text().contains(QStringLiteral("http://127.0.0.1:5000"))) << server->text().toStdString();

    // Without one, the pack's section as before.
    open();
    EXPECT_EQ(child<QGroupBox>("settings-section-translation")->title(), QStringLiteral("翻译语言包（本地翻译，英文 → 简体中文）"));
    EXPECT_TRUE(child<QPushButton>("settings-language-pack")->isVisible());
}

TEST_F(Settings_, TheSaveAudioToggleIsTheModelsDefault) {
    open();
    auto toggle = child<QCheckBox>("settings-save-audio");
    EXPECT_EQ(toggle->text(), "保存原声（课后可点句回放）");
    EXPECT_FALSE(toggle->isChecked());
    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(6, toggle->height() / 2));
    EXPECT_TRUE(model->saveAudio());
    EXPECT_TRUE(settings.boolean(QStringLiteral("saveAudio"), false));
    model->setSaveAudio(false);
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(model->isRecording()) << "nothing here starts a recorder";
}

TEST_F(Settings_, TheFormHasItsFiveSectionsAtItsWidthWithNothingCutOff) {
    open();
    std::vector<QString> titles;
    for (const QGroupBox* box : view->findChildren<QGroupBox*>()) titles.push_back(box->title());
    EXPECT_EQ(titles, (std::vector<QString>{"原声回放", "识别引擎", "Claude API Key", "翻译语言包（本地翻译，英文 → 简体中文）",
                                            "文件"}));
    EXPECT_EQ(view->width(), SettingsView::formWidth);
    EXPECT_EQ(child<QRadioButton>("settings-engine-whisper")->text(), "Whisper（本地，base.en，更准）");
    EXPECT_EQ(child<QLineEdit>("settings-key-field")->placeholderText(), "sk-ant-…");
    EXPECT_EQ(child<QPushButton>("settings-save-key")->text(), "保存");
    EXPECT_EQ(child<QPushButton>("settings-clear-key")->text(), "清除");
    EXPECT_EQ(child<QLabel>("settings-disclosure")->text(),
              "填了 Key 后，每段课的英文字幕和中文翻译会发给 Anthropic（Claude）整理成卡片，下课后整节文字会再发一次生成总结和复习题；"
              "原声、PDF、你的标注不会上传。");
    EXPECT_EQ(child<QLabel>("settings-whisper-caption")->text(),
              "模型约 290 MB，首次使用联网下载一次到 " + SettingsView::homeAbbreviated(layout.modelsFolder()) +
                  "/，之后完全离线。模型没好时自动先用系统识别，好了自动切换；Whisper 出错或跟不上也会自动退回。");

    // The feedback line comes in with a save and the form grows to hold it; the window grows with it
    // as far as its screen has room, and the rest of the form scrolls.
    auto* scroll = view->findChild<QScrollArea*>(QStringLiteral("settings-scroll"));
    ASSERT_NE(scroll, nullptr);
    const int before = scroll->widget()->height();
    click("settings-clear-key");
    settle();
    EXPECT_GT(scroll->widget()->height(), before);
    const QRect room = screenRoom(view.get());
    EXPECT_EQ(view->height(), std::min(room.height(), scroll->widget()->layout()->totalHeightForWidth(SettingsView::formWidth)));
    for (const QLabel* l : view->findChildren<QLabel*>()) {
        if (l->isVisible() && l->wordWrap()) {
            EXPECT_GE(l->height(), l->heightForWidth(l->width())) << l->text().toStdString();
        }
    }
}

TEST(SettingsPaths, TheHomeFolderIsWrittenAsATilde) {
    const QString home = QDir::homePath();
    EXPECT_EQ(SettingsView::homeAbbreviated(home + "/.local/share/Pelmora/models"), "~/.local/share/Pelmora/models");
    EXPECT_EQ(SettingsView::homeAbbreviated(home), "~");
    EXPECT_EQ(SettingsView::homeAbbreviated(home + "x/models"), home + "x/models");
    EXPECT_EQ(SettingsView::homeAbbreviated("/opt/models"), "/opt/models");
}

} // namespace
