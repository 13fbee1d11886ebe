#include "app/windows/settings_view.h"

#include "app/core/keychain.h"
#include "app/windows/app_texts.h"
#include "window/lesson_mark_controls.h"
#include "window/window_style.h"
#include "assistant/claude_gate.h"
#include "assistant/insights_request.h"
#include "recognition/libretranslate_service.h"
#include "recognition/translator.h"
#include "recognition/whisper_engine.h"
#include "records/bracketed.h"
#include "records/lesson_store.h"
#include "records/settings.h"
#include "records/text.h"
#include "session/lesson_model.h"
#include "window/plain_text.h"
#include "window/screen_fit.h"

#include <QButtonGroup>
#include <algorithm>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QShortcut>
#include <QShowEvent>
#include <QVBoxLayout>

namespace pelmor {

namespace {

const QString kPreferWhisper = QStringLiteral("preferWhisper");
// The prefix of the provider's API keys, shown as the key field's placeholder.
const QString kKeyPlaceholder = QStringLiteral("sk-ant-…");

QLabel* wrappedLabel(QWidget* parent, const QString& text, const QString& id = {}) {
    QLabel* label = plainLabel(text, parent);
    if (!id.isEmpty()) label->setObjectName(id);
    label->setWordWrap(true);
    return label;
}

QLabel* captionLabel(QWidget* parent, const QString& text, const QString& id = {}) {
    auto* label = wrappedLabel(parent, text, id);
    label->setFont(WindowStyle::caption(parent->font()));
    WindowStyle::setTextColor(label, WindowStyle::secondary(parent->palette()));
    return label;
}

QPushButton* plainButton(QWidget* parent, const QString& text, const QString& id) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(id);
    b->setAutoDefault(false);
    return b;
}

QVBoxLayout* section(QVBoxLayout* form, QWidget* parent, const QString& title, const QString& id) {
    auto* box = new QGroupBox(title, parent);
    box->setObjectName(id);
    auto* rows = new QVBoxLayout(box);
    rows->setSpacing(8);
    form->addWidget(box);
    return rows;
}

} // namespace

QString SettingsView::homeAbbreviated(const QString& path) {
    const QString home = QDir::homePath();
    if (!home.isEmpty() && home != QStringLiteral("/") && (path == home || path.startsWith(home + QLatin1Char('/'))))
        return QStringLiteral("~") + path.mid(home.size());
    return path;
}

SettingsView::SettingsView(LessonModel& model, Translator& translator, WhisperEngine& whisper, QWidget* parent)
    : QWidget(parent), model_(model), translator_(translator), whisper_(whisper) {
    setObjectName(QStringLiteral("settings-window"));
    setWindowTitle(QStringLiteral("设置"));
    credentialsChanged = [] { ClaudeRequestGate::shared().credentialsChanged(); };
    // Closed from the keyboard as well: without a window manager there is no title bar to close it with.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (isWindow()) close();
        });
    }

    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("settings-scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    frame->addWidget(scroll);
    form_ = new QWidget(scroll);
    // Rows that come and go (the feedback line, the recording indicator) change the height.
    form_->installEventFilter(this);
    auto* form = new QVBoxLayout(form_);
    form->setContentsMargins(20, 20, 20, 20);
    form->setSpacing(14);

    // 1. Saving lesson audio.
    {
        auto* rows = section(form, this, QStringLiteral("原声回放"), QStringLiteral("settings-section-audio"));
        saveAudio_ = new QCheckBox(QStringLiteral("保存原声（课后可点句回放）"), this);
        saveAudio_->setObjectName(QStringLiteral("settings-save-audio"));
        rows->addWidget(saveAudio_);
        rows->addWidget(captionLabel(this, keepWordsWhole(QStringLiteral("默认关闭。录音前请确认学校和老师允许；声音保存在课程文件夹，"
                                                                         "约 115 MB/小时。更改从下一次开始听课生效，不影响当前课程。")),
                                     QStringLiteral("settings-audio-note")));
        rows->addWidget(new RecordingIndicator(model_, this));
        // Bound to the model: its setter writes the setting; nothing here starts or stops recording.
        connect(saveAudio_, &QCheckBox::toggled, this, [this](bool on) { model_.setSaveAudio(on); });
        auto sync = [this] {
            const QSignalBlocker block(saveAudio_);
            saveAudio_->setChecked(model_.saveAudio());
        };
        connect(&model_, &LessonModel::saveAudioChanged, this, sync);
        sync();
    }

    // 2. Recognition engine and the Whisper model.
    {
        auto* rows = section(form, this, QStringLiteral("识别引擎"), QStringLiteral("settings-section-engine"));
        auto* picker = new QHBoxLayout;
        picker->addWidget(new QLabel(QStringLiteral("引擎"), this), 0, Qt::AlignTop);
        auto* choices = new QVBoxLayout;
        whisperChoice_ = new QRadioButton(
            QStringLiteral("Whisper（本地，") + whisper_.layout().variant() + QStringLiteral("，更准）"), this);
        whisperChoice_->setObjectName(QStringLiteral("settings-engine-whisper"));
        systemChoice_ = new QRadioButton(QStringLiteral("系统识别（本机自带，备用）"), this);
        systemChoice_->setObjectName(QStringLiteral("settings-engine-system"));
        engines_ = new QButtonGroup(this);
        engines_->addButton(whisperChoice_);
        engines_->addButton(systemChoice_);
        whisperChoice_->setChecked(true);
        choices->addWidget(whisperChoice_);
        choices->addWidget(systemChoice_);
        picker->addLayout(choices, 1);
        rows->addLayout(picker);
        connect(engines_, &QButtonGroup::buttonToggled, this, [this](QAbstractButton* b, bool checked) {
            if (checked) setEngine(b == whisperChoice_ ? whisperValue : systemValue);
        });

        auto* status = new QHBoxLayout;
        whisperStatus_ = wrappedLabel(this, QString(), QStringLiteral("settings-whisper-status")); // carries download and loading errors
        whisperProgress_ = new QProgressBar(this);
        whisperProgress_->setObjectName(QStringLiteral("settings-whisper-progress"));
        whisperProgress_->setFixedWidth(120);
        whisperProgress_->setRange(0, 1000);
        whisperProgress_->setTextVisible(false);
        whisperButton_ = plainButton(this, QString(), QStringLiteral("settings-whisper-prepare"));
        status->addWidget(whisperStatus_, 1, Qt::AlignVCenter);
        status->addWidget(whisperProgress_, 0, Qt::AlignVCenter);
        status->addWidget(whisperButton_, 0, Qt::AlignVCenter);
        rows->addLayout(status);
        connect(whisperButton_, &QPushButton::clicked, this, [this] { whisper_.prepare(); });
        connect(&whisper_, &WhisperEngine::stateChanged, this, &SettingsView::refreshWhisper);

        const QString models = homeAbbreviated(whisper_.layout().modelsFolder()) + QLatin1Char('/');
        const QString size = WhisperModel::approximateSize(whisper_.layout().variant());
        rows->addWidget(captionLabel(this, QStringLiteral("模型约 ") + size + QStringLiteral("，首次使用联网下载一次到 ") + models +
                                               QStringLiteral("，之后完全离线。模型没好时自动先用系统识别，好了自动切换；"
                                                              "Whisper 出错或跟不上也会自动退回。"),
                                     QStringLiteral("settings-whisper-caption")));
        current_ = captionLabel(this, QString(), QStringLiteral("settings-current-engine"));
        rows->addWidget(current_);
        for (auto changed :
             {&LessonModel::runningChanged, &LessonModel::engineNameChanged, &LessonModel::recognizerInfoChanged})
            connect(&model_, changed, this, &SettingsView::refreshCurrent);
    }

    // 3. The Claude API key.
    {
        auto* rows = section(form, this, QStringLiteral("Claude API Key"), QStringLiteral("settings-section-key"));
        rows->addWidget(captionLabel(this, QStringLiteral("Key 保存在本机（仅本人可读的文件）")));
        auto* disclosure = wrappedLabel(this, AppTexts::uploadDisclosure, QStringLiteral("settings-disclosure"));
        disclosure->setFont(WindowStyle::callout(font()));
        rows->addWidget(disclosure);

        keyField_ = new QLineEdit(this);
        keyField_->setObjectName(QStringLiteral("settings-key-field"));
        keyField_->setEchoMode(QLineEdit::Password);
        keyField_->setPlaceholderText(kKeyPlaceholder);
        // Return in the field does nothing: only the buttons save.
        rows->addWidget(keyField_);
        connect(keyField_, &QLineEdit::textEdited, this, [this](const QString& text) { key_ = text; });

        auto* buttons = new QHBoxLayout;
        auto* save = plainButton(this, QStringLiteral("保存"), QStringLiteral("settings-save-key"));
        auto* clear = plainButton(this, QStringLiteral("清除"), QStringLiteral("settings-clear-key"));
        keyStatus_ = plainLabel(QString(), this);
        keyStatus_->setObjectName(QStringLiteral("settings-key-status"));
        WindowStyle::setTextColor(keyStatus_, WindowStyle::secondary(palette()));
        buttons->addWidget(save);
        buttons->addWidget(clear);
        buttons->addStretch(1);
        buttons->addWidget(keyStatus_);
        rows->addLayout(buttons);
        connect(save, &QPushButton::clicked, this, [this] { saveKey(keyField_->text()); });
        connect(clear, &QPushButton::clicked, this, [this] { saveKey(QString()); });
        connect(&model_, &LessonModel::apiKeyChanged, this, &SettingsView::refreshKeyStatus);

        feedback_ = wrappedLabel(this, QString(), QStringLiteral("settings-key-feedback"));
        feedback_->setAccessibleName(QStringLiteral("settings-key-feedback"));
        rows->addWidget(feedback_);
        rows->addWidget(captionLabel(this, QStringLiteral("模型：") + InsightsEngine::kModel +
                                               QStringLiteral("。没有 Key 时字幕照常，画布只放原文卡。")));
    }

    // 4. The translation language pack.
    {
        // A translation server named in the settings translates instead of the language pack: then
        // the section names the server, and there is no pack to download.
        const auto* server = dynamic_cast<const LibreTranslateService*>(translator_.service().get());
        auto* rows = section(form, this,
                             server ? QStringLiteral("翻译（翻译服务器，英文 → 简体中文）")
                                    : QStringLiteral("翻译语言包（本地翻译，英文 → 简体中文）"),
                             QStringLiteral("settings-section-translation"));
        translatorStatus_ = wrappedLabel(this, QString(), QStringLiteral("settings-translation-status"));
        rows->addWidget(translatorStatus_);
        if (server) {
            rows->addWidget(captionLabel(this,
                                         QStringLiteral("由设置 translationEndpoint 指定的翻译服务器（") +
                                             server->endpoint().toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery) +
                                             QStringLiteral("）翻译，不用本地语言包，无需下载。"),
                                         QStringLiteral("settings-translation-server")));
        } else {
            auto* row = new QHBoxLayout;
            auto* pack = plainButton(this, QStringLiteral("下载 / 检查语言包"), QStringLiteral("settings-language-pack"));
            row->addWidget(pack);
            row->addStretch(1);
            rows->addLayout(row);
            rows->addWidget(captionLabel(this, QStringLiteral("首次使用需联网下载一次，之后完全离线。")));
            connect(pack, &QPushButton::clicked, this, &SettingsView::requestLanguagePack);
        }
        auto sync = [this] { translatorStatus_->setText(translator_.status()); };
        connect(&translator_, &Translator::statusChanged, this, sync);
        sync();
    }

    // 5. Files: the library root this process uses (from the environment, the command line, the
    // setting or the default).
    {
        auto* rows = section(form, this, QStringLiteral("文件"), QStringLiteral("settings-section-files"));
        rows->addWidget(captionLabel(
            this, QStringLiteral("课程保存在 ") + homeAbbreviated(LessonStore::root(model_.settings())) + QStringLiteral("/"),
            QStringLiteral("settings-library-root")));
    }
    scroll->setWidget(form_);

    refreshWhisper();
    refreshCurrent();
    refreshKeyStatus();
    refreshFeedback();
    fitHeight();
}

void SettingsView::showEvent(QShowEvent* event) {
    // A window brought back from the task bar keeps its state; opening the window starts afresh.
    if (!event->spontaneous()) load();
    QWidget::showEvent(event);
}

void SettingsView::load() {
    key_.clear();
    keyFeedback_.clear();
    keySaveFailed_ = false;
    {
        // Back to the initial picker value without running the engine change.
        const QSignalBlocker block(engines_);
        engine_ = whisperValue;
        whisperChoice_->setChecked(true);
    }
    key_ = model_.apiKey();
    keyField_->setText(key_);
    refreshFeedback();
    setEngine(model_.preferWhisper() ? whisperValue : systemValue);
}

void SettingsView::setEngine(const QString& value) {
    if (value == engine_) return;
    engine_ = value;
    {
        const QSignalBlocker block(engines_);
        (value == whisperValue ? whisperChoice_ : systemChoice_)->setChecked(true);
    }
    const bool whisper = value == whisperValue;
    // From now on the stored choice decides, not the command line.
    model_.engineOverride.reset();
    model_.settings().setValue(kPreferWhisper, whisper);
    model_.applyEnginePreference();
    if (!whisper) return;
    using Kind = WhisperEngine::State::Kind;
    const Kind kind = whisper_.state().kind;
    if (kind != Kind::ready && kind != Kind::downloading && kind != Kind::loading) whisper_.prepare();
}

void SettingsView::saveKey(const QString& raw) {
    const QString trimmed = trimWhitespace(raw);
    const Keychain::SaveResult result = Keychain::save(trimmed, Keychain::file());
    if (!result.ok()) {
        // The stored key, the model's key and the field stay as they were.
        keySaveFailed_ = true;
        keyFeedback_ = QStringLiteral("保存失败，原 Key 未更改：") + result.error->description();
        refreshFeedback();
        return;
    }
    model_.setApiKey(trimmed);
    key_ = trimmed;
    keyField_->setText(trimmed);
    keySaveFailed_ = false;
    keyFeedback_ = trimmed.isEmpty() ? QStringLiteral("已清除") : QStringLiteral("已保存（首次整理时验证 Key）");
    refreshFeedback();
    if (credentialsChanged)
        QMetaObject::invokeMethod(QCoreApplication::instance(), credentialsChanged, Qt::QueuedConnection);
}

void SettingsView::requestLanguagePack() {
    // The next serving loop of each window finds the flag, prepares the pack, then translates; the
    // configuration change restarts those loops.
    translator_.setPrepareRequested(true);
    translator_.invalidateConfiguration();
}

void SettingsView::refreshWhisper() {
    using Kind = WhisperEngine::State::Kind;
    const WhisperEngine::State& state = whisper_.state();
    whisperStatus_->setText(whisper_.status());
    whisperStatus_->setToolTip(state.detail.isEmpty() ? QString() : plainToolTip(state.detail));
    whisperProgress_->setVisible(state.kind == Kind::downloading);
    whisperProgress_->setValue(int(std::clamp(state.fraction, 0.0, 1.0) * 1000));
    switch (state.kind) {
    case Kind::idle:
    case Kind::missing: whisperButton_->setText(QStringLiteral("下载 / 加载模型")); break;
    case Kind::failed: whisperButton_->setText(QStringLiteral("重试")); break;
    case Kind::downloading:
    case Kind::loading:
    case Kind::ready: break;
    }
    whisperButton_->setVisible(state.kind == Kind::idle || state.kind == Kind::missing || state.kind == Kind::failed);
}

void SettingsView::refreshCurrent() {
    current_->setText(QStringLiteral("当前：") +
                      (model_.running() ? model_.engineName() + bracketed(model_.recognizerInfo()) : QStringLiteral("未开课")));
}

void SettingsView::refreshKeyStatus() {
    keyStatus_->setText(model_.apiKey().isEmpty() ? QStringLiteral("未填写") : QStringLiteral("本机已保存（尚未验证有效性）"));
}

void SettingsView::refreshFeedback() {
    feedback_->setText(keyFeedback_);
    WindowStyle::setAccentText(feedback_, keySaveFailed_ ? WindowStyle::red() : WindowStyle::green());
    feedback_->setVisible(!keyFeedback_.isEmpty());
}

bool SettingsView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == form_ && event->type() == QEvent::LayoutRequest) fitHeight();
    return QWidget::eventFilter(watched, event);
}

void SettingsView::fitHeight() {
    // 560 wide; as tall as the form's content at that width, within the screen's room.
    const QRect room = screenRoom(this);
    const int content = form_->layout()->totalHeightForWidth(formWidth);
    setFixedWidth(room.isEmpty() ? formWidth : std::min(formWidth, room.width()));
    setFixedHeight(room.isEmpty() ? content : std::min(content, room.height()));
}

} // namespace pelmor
