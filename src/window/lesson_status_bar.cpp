#include "window/lesson_status_bar.h"

#include "app/core/app_version.h"
#include "assistant/claude_gate.h"
#include "recognition/translator.h"
#include "recognition/whisper_engine.h"
#include "session/lesson_model.h"
#include "window/lesson_control_views.h"
#include "window/lesson_mark_controls.h"
#include "window/lesson_presentation.h"
#include "window/main_view_layout.h"
#include "window/plain_text.h"
#include "window/window_style.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>

#include <cmath>

namespace pelmor {

// ---- middle-elided label

MiddleElidedLabel::MiddleElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void MiddleElidedLabel::setFullText(const QString& text, const QString& detail) {
    full_ = text;
    setToolTip(plainToolTip(detail.isEmpty() ? text : text + QLatin1Char('\n') + detail));
    updateGeometry();
    elide();
}

void MiddleElidedLabel::setElideMode(Qt::TextElideMode mode) {
    mode_ = mode;
    elide();
}

void MiddleElidedLabel::setConcise(bool concise) {
    concise_ = concise;
    elide();
}

namespace {

const QChar ellipsis(0x2026);

// The text without its last bracketed part "（…）" (or "(…)"), with the blank before it; the same
// text when it has none.
QString withoutLastDetail(const QString& text) {
    for (const auto& [open, close] : {std::pair(QChar(0xFF08), QChar(0xFF09)), std::pair(QChar('('), QChar(')'))}) {
        const qsizetype end = text.lastIndexOf(close);
        if (end < 0) continue;
        // Its opening bracket, nested brackets skipped.
        int depth = 0;
        for (qsizetype i = end; i >= 0; --i) {
            if (text[i] == close) ++depth;
            else if (text[i] == open && --depth == 0) {
                qsizetype from = i;
                while (from > 0 && text[from - 1] == QLatin1Char(' ')) --from;
                if (from == 0) break; // nothing but the detail: keep it
                return text.left(from) + text.mid(end + 1);
            }
        }
    }
    return text;
}

bool isClauseBreak(QChar c) {
    return c == QChar(0xFF0C) || c == QChar(0xFF1B) || c == QChar(0x3002) || c == QLatin1Char(';');
}

} // namespace

QString MiddleElidedLabel::concise(const QString& text, const QFontMetrics& metrics, int width, Qt::TextElideMode mode) {
    const auto fits = [&](const QString& t) { return metrics.horizontalAdvance(t) <= width; };
    if (fits(text)) return text;
    // 1. The details in brackets, the last first.
    QString t = text;
    for (QString shorter = withoutLastDetail(t); shorter != t; shorter = withoutLastDetail(t)) {
        t = shorter;
        if (fits(t)) return t;
    }
    // The leading "…：" names what happened; it stays.
    const qsizetype colon = t.indexOf(QChar(0xFF1A));
    const qsizetype headEnd = colon < 0 ? 0 : colon + 1;
    // 2. The clauses from the end, down to the first one after the leading part.
    while (true) {
        const QString body = t.endsWith(ellipsis) ? t.chopped(1) : t;
        qsizetype cut = -1;
        for (qsizetype i = body.size() - 1; i > headEnd; --i)
            if (isClauseBreak(body[i])) {
                cut = i;
                break;
            }
        if (cut < 0) break;
        t = body.left(cut) + ellipsis;
        if (fits(t)) return t;
    }
    // 3. The object after the leading part, cut; the whole line cut when the leading part is too wide.
    const QString head = t.left(headEnd);
    const int room = width - metrics.horizontalAdvance(head);
    if (headEnd > 0 && room >= metrics.horizontalAdvance(QString(2, QChar(0x4E00)) + QString(ellipsis))) {
        QString rest = t.mid(headEnd);
        if (rest.endsWith(ellipsis)) rest.chop(1);
        return head + metrics.elidedText(rest + ellipsis, mode, room);
    }
    return metrics.elidedText(t, mode, width);
}

void MiddleElidedLabel::setGistRoom(int most) {
    gistRoom_ = most;
    updateGeometry();
}

void MiddleElidedLabel::setMinimumTextWidth(int width) {
    minimumTextWidth_ = width;
    updateGeometry();
}

QString MiddleElidedLabel::line() const {
    QString line = full_;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return line;
}

QSize MiddleElidedLabel::sizeHint() const {
    const int whole = line().isEmpty() ? 0 : fontMetrics().horizontalAdvance(line()) + 2;
    return {std::min(whole, maximumWidth()), QLabel::minimumSizeHint().height()};
}

QSize MiddleElidedLabel::minimumSizeHint() const {
    int least = minimumTextWidth_;
    if (concise_ && gistRoom_ > 0) {
        // The gist: the message as concise() leaves it at no width before it cuts into the object.
        QString gist = line();
        for (QString shorter = withoutLastDetail(gist); shorter != gist; shorter = withoutLastDetail(gist)) gist = shorter;
        const qsizetype colon = gist.indexOf(QChar(0xFF1A));
        for (qsizetype i = colon < 0 ? 1 : colon + 1; i < gist.size(); ++i)
            if (isClauseBreak(gist[i])) {
                gist = gist.left(i) + ellipsis;
                break;
            }
        least = std::max(least, std::min(gistRoom_, fontMetrics().horizontalAdvance(gist) + 2));
    }
    return {std::min(least, sizeHint().width()), QLabel::minimumSizeHint().height()};
}

void MiddleElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void MiddleElidedLabel::elide() {
    const QString whole = line();
    const int width = std::max(this->width(), 1);
    // Laid out later: the whole text until the row gives it a width.
    if (!testAttribute(Qt::WA_Resized) && !isVisible()) setText(whole);
    else setText(concise_ ? concise(whole, fontMetrics(), width, mode_) : fontMetrics().elidedText(whole, mode_, width));
}

// ---- engine badge

namespace {
// A push button as wide as its text needs: the style's least width for a push button (80 px, 120 at
// 150 %) would take the room the failure's reason needs beside it.
class MiniButton : public QPushButton {
public:
    using QPushButton::QPushButton;
    QSize sizeHint() const override {
        QSize s = QPushButton::sizeHint();
        const int fitted = fontMetrics().horizontalAdvance(text()) + fontMetrics().height() * 3 / 2;
        s.setWidth(std::min(s.width(), fitted));
        return s;
    }
    QSize minimumSizeHint() const override { return sizeHint(); }
};
} // namespace

EngineBadgeView::EngineBadgeView(LessonModel& model, WhisperEngine& whisper, QWidget* parent)
    : QWidget(parent), model_(model), whisper_(whisper) {
    setObjectName(QStringLiteral("engine-badge"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    name_ = new QLabel(this);
    name_->setObjectName(QStringLiteral("engine-name"));
    name_->setTextFormat(Qt::PlainText);
    name_->setContentsMargins(6, 2, 6, 2);
    // While paused the name is empty: the capsule keeps the height of a name and a short width.
    name_->setMinimumSize(name_->fontMetrics().height(), name_->fontMetrics().height() + 4);
    progress_ = new QProgressBar(this);
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedSize(80, 8);
    status_ = new MiddleElidedLabel(this);
    status_->setObjectName(QStringLiteral("engine-status"));
    // A failure keeps its reason ("模型下载失败：无法连接…") and loses its detail first.
    status_->setConcise(true);
    status_->setElideMode(Qt::ElideRight);
    status_->setMinimumTextWidth(status_->fontMetrics().horizontalAdvance(QStringLiteral("Whisper：…")));
    // Room for the failure's reason up to its first clause: the lesson's name beside it gives way first.
    status_->setGistRoom(status_->fontMetrics().horizontalAdvance(QStringLiteral("Whisper：模型下载失败：模型服务器拒绝连接…")));
    action_ = new MiniButton(this);
    action_->setObjectName(QStringLiteral("engine-action"));
    action_->setAutoDefault(false);
    action_->setFont(WindowStyle::caption(font())); // mini size
    action_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row->addWidget(name_);
    row->addWidget(progress_);
    row->addWidget(status_);
    row->addWidget(action_);
    // Both buttons start the engine's own preparation, which ignores a second call while it runs.
    connect(action_, &QPushButton::clicked, this, [this] { whisper_.prepare(); });
    connect(&whisper_, &WhisperEngine::stateChanged, this, &EngineBadgeView::refresh);
    for (auto changed : {&LessonModel::runningChanged, &LessonModel::engineNameChanged, &LessonModel::recognizerInfoChanged})
        connect(&model_, changed, this, &EngineBadgeView::refresh);
    refresh();
}

void EngineBadgeView::refresh() {
    using Badge = MainViewLayout::EngineBadge;
    const Badge b = MainViewLayout::engineBadge(model_.running(), model_.engineName(), model_.recognizerInfo(),
                                                whisper_.state(), whisper_.status(), model_.preferWhisper());
    const bool session = b.kind == Badge::Kind::capsule;
    name_->setVisible(session);
    name_->setText(b.text);
    name_->setToolTip(plainToolTip(b.help));
    capsule_ = b.kind == Badge::Kind::capsule;
    capsuleColor_ = b.tint == Badge::Tint::green ? WindowStyle::green() : WindowStyle::orange();
    capsuleColor_.setAlphaF(0.25);

    progress_->setVisible(b.kind == Badge::Kind::progress);
    progress_->setValue(int(std::lround(b.fraction * 1000)));
    status_->setVisible(!session);
    // The failure text is cut in the middle at 260; every text is cut when the row is short of room.
    status_->setMaximumWidth(b.kind == Badge::Kind::failed ? 260 : QWIDGETSIZE_MAX);
    status_->setFullText(b.text, b.kind == Badge::Kind::failed ? whisper_.state().detail : QString());
    if (b.tint == Badge::Tint::orange)
        WindowStyle::setAccentText(status_, WindowStyle::orange());
    else
        WindowStyle::setTextColor(status_, WindowStyle::secondary(palette()));
    action_->setVisible(b.button != Badge::Button::none);
    action_->setText(b.button == Badge::Button::retry ? QStringLiteral("重试") : QStringLiteral("下载模型"));
    update();
}

void EngineBadgeView::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (!capsule_ || !name_->isVisible()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(capsuleColor_);
    const QRectF r = name_->geometry();
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

// ---- status bar

LessonStatusBar::LessonStatusBar(LessonModel& model, LessonPresentation& presentation, Translator& translator,
                                 WhisperEngine& whisper, std::function<void()> checkForUpdates, QWidget* parent)
    : QWidget(parent), model_(model), presentation_(presentation), translator_(translator) {
    setObjectName(QStringLiteral("lesson-status-bar"));
    setFont(WindowStyle::caption(font()));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 5, 10, 5);

    recording_ = new RecordingIndicator(model_, this);
    session_ = new LessonSessionStatus(model_, this);
    message_ = new MiddleElidedLabel(this);
    message_->setObjectName(QStringLiteral("lesson-status"));
    // "已打开：" and "正在听课…" stay; the lesson's name and the details give way.
    message_->setConcise(true);
    message_->setElideMode(Qt::ElideRight);
    message_->setGistRoom(message_->fontMetrics().horizontalAdvance(QStringLiteral("已打开：…")));
    message_->setMinimumTextWidth(message_->fontMetrics().horizontalAdvance(QStringLiteral("正在听课…")));
    organizeAll_ = new QPushButton(QStringLiteral("整理全部原文卡"), this);
    organizeAll_->setObjectName(QStringLiteral("organize-all-raw"));
    organizeAll_->setAutoDefault(false);
    badge_ = new EngineBadgeView(model_, whisper, this);
    translation_ = new MiddleElidedLabel(this);
    translation_->setObjectName(QStringLiteral("translation-status"));
    translation_->setElideMode(Qt::ElideRight);
    translation_->setConcise(true);
    translation_->setMinimumTextWidth(translation_->fontMetrics().horizontalAdvance(QStringLiteral("翻译：…")));
    missingKey_ = new MiddleElidedLabel(this);
    missingKey_->setObjectName(QStringLiteral("missing-key-note"));
    missingKey_->setElideMode(Qt::ElideRight);
    missingKey_->setConcise(true);
    missingKey_->setMinimumTextWidth(missingKey_->fontMetrics().horizontalAdvance(QStringLiteral("· 未填 API Key…")));
    WindowStyle::setAccentText(missingKey_, WindowStyle::orange());
    counts_ = new QLabel(this);
    counts_->setObjectName(QStringLiteral("lesson-counts"));
    version_ = new QPushButton(AppVersion::text(), this);
    version_->setObjectName(QStringLiteral("app-version"));
    version_->setFlat(true);
    version_->setAutoDefault(false);
    version_->setToolTip(QStringLiteral("当前版本，点一下检查更新"));
    {
        QPalette p = version_->palette();
        p.setColor(QPalette::ButtonText, WindowStyle::secondary(palette()));
        version_->setPalette(p);
    }

    row->addWidget(recording_);
    row->addWidget(session_);
    row->addWidget(message_, 1);
    row->addWidget(organizeAll_);
    row->addStretch(0);
    row->addWidget(badge_);
    row->addWidget(translation_);
    row->addWidget(missingKey_);
    row->addWidget(counts_);
    row->addWidget(version_);

    connect(organizeAll_, &QPushButton::clicked, this, [this] { presentation_.requestBulkOrganize(model_); });
    connect(version_, &QPushButton::clicked, this, [checkForUpdates = std::move(checkForUpdates)] {
        if (checkForUpdates) checkForUpdates();
    });
    for (auto changed : {&LessonModel::statusChanged, &LessonModel::canvasChanged, &LessonModel::runningChanged,
                         &LessonModel::readOnlyChanged, &LessonModel::organizingChanged, &LessonModel::apiKeyChanged,
                         &LessonModel::chunksChanged})
        connect(&model_, changed, this, &LessonStatusBar::refresh);
    connect(&presentation_, &LessonPresentation::busyChanged, this, &LessonStatusBar::refresh);
    connect(&translator_, &Translator::statusChanged, this, &LessonStatusBar::refresh);
    connect(&translator_, &Translator::needsDownloadChanged, this, &LessonStatusBar::refresh);
    refresh();
}

void LessonStatusBar::refresh() {
    message_->setFullText(model_.status());
    const MainViewLayout::OrganizeAll all = MainViewLayout::organizeAll(model_, presentation_.busy());
    organizeAll_->setVisible(all.shown);
    organizeAll_->setEnabled(all.enabled);
    translation_->setFullText(translator_.status(), translator_.statusDetail());
    if (translator_.needsDownload())
        WindowStyle::setAccentText(translation_, WindowStyle::orange());
    else
        WindowStyle::setTextColor(translation_, WindowStyle::secondary(palette()));
    const QString note = MainViewLayout::missingKeyNote(model_.apiKey());
    missingKey_->setFullText(note);
    missingKey_->setVisible(!note.isEmpty());
    counts_->setText(MainViewLayout::countsText(int(model_.chunks().size()), int(model_.canvas().cards.size())));
}

// ---- language-model service banner

ClaudeWarningBanner::ClaudeWarningBanner(ClaudeServiceStatus& service, std::function<void()> openSettings, QWidget* parent)
    : QWidget(parent), service_(service) {
    setObjectName(QStringLiteral("claude-error-banner"));
    setFont(WindowStyle::callout(font()));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 8, 8);
    auto* icon = new QLabel(this);
    const int side = fontMetrics().height();
    icon->setPixmap(WindowStyle::symbol(WindowStyle::Symbol::warningTriangle, WindowStyle::red())
                        .pixmap(QSize(side, side), devicePixelRatioF()));
    message_ = new QLabel(this);
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    QColor tint = WindowStyle::red();
    tint.setAlphaF(0.08);
    WindowStyle::setAccentText(message_, WindowStyle::red(), tint);
    settings_ = new QPushButton(QStringLiteral("设置"), this);
    settings_->setFlat(true);
    settings_->setAutoDefault(false);
    {
        QPalette p = settings_->palette();
        p.setColor(QPalette::ButtonText, WindowStyle::readable(WindowStyle::red(), WindowStyle::over(tint, p.color(QPalette::Window))));
        settings_->setPalette(p);
    }
    row->addWidget(icon);
    row->addWidget(message_, 1);
    row->addWidget(settings_);
    connect(settings_, &QPushButton::clicked, this, [openSettings = std::move(openSettings)] {
        if (openSettings) openSettings();
    });
    connect(&service_, &ClaudeServiceStatus::messageChanged, this, &ClaudeWarningBanner::refresh);
    refresh();
}

void ClaudeWarningBanner::refresh() {
    const QString message = service_.message();
    message_->setText(message);
    setVisible(!message.isEmpty());
}

void ClaudeWarningBanner::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    QColor fill = WindowStyle::red();
    fill.setAlphaF(0.08);
    p.fillRect(rect(), fill);
    QWidget::paintEvent(event);
}

} // namespace pelmor
