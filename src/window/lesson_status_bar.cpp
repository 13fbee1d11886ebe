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

#include <algorithm>
#include <cmath>

namespace pelmor {

namespace {
// Which text of the bar keeps its reason longest when the bar is short of room: the lesson's message
// (what the user's last action came to), then a translation that cannot run (no Chinese at all), then
// the Whisper model's state (the platform recogniser stands in), then the missing key (the cards stay
// raw), then a translation that works.
enum Importance : int { translationReady, missingKey, engineState, translationTrouble, lessonMessage };
} // namespace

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
    progress_ = new QProgressBar(this);
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedSize(80, 8);
    status_ = new ShorteningLabel(this);
    status_->setObjectName(QStringLiteral("engine-status"));
    // A failure keeps its reason ("模型下载失败：无法连接模型服务器") and loses the host and the advice first.
    status_->setMinimumTextWidth(status_->fontMetrics().horizontalAdvance(QStringLiteral("Whisper：…")));
    status_->setImportance(engineState);
    status_->setCutsAtBoundaries(true);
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
    // While paused no recogniser runs and its name is empty: an empty capsule would only puzzle, so
    // the badge takes no space until a name comes back.
    capsule_ = session && !b.text.isEmpty();
    name_->setVisible(capsule_);
    name_->setText(b.text);
    name_->setToolTip(plainToolTip(b.help));
    capsuleColor_ = b.tint == Badge::Tint::green ? WindowStyle::green() : WindowStyle::orange();
    capsuleColor_.setAlphaF(0.25);

    progress_->setVisible(b.kind == Badge::Kind::progress);
    progress_->setValue(int(std::lround(b.fraction * 1000)));
    status_->setVisible(!session);
    // The failure text is cut in the middle at 260; every text is cut when the row is short of room.
    status_->setMaximumWidth(b.kind == Badge::Kind::failed ? 260 : QWIDGETSIZE_MAX);
    // Not running: the engine's own label, in its parts.
    status_->setMessage(session ? StatusMessage(b.text) : whisper_.statusMessage(),
                        b.kind == Badge::Kind::failed ? whisper_.state().detail : QString());
    if (b.tint == Badge::Tint::orange)
        WindowStyle::setAccentText(status_, WindowStyle::orange());
    else
        WindowStyle::setTextColor(status_, WindowStyle::secondary(palette()));
    action_->setVisible(b.button != Badge::Button::none);
    action_->setText(b.button == Badge::Button::retry ? QStringLiteral("重试") : QStringLiteral("下载模型"));
    // The status bar shares its room out again.
    updateGeometry();
    update();
}

namespace {
// The width a row gives a widget that has room: its size hint within its least and largest widths.
int preferredWidth(const QWidget* w) {
    return std::clamp(w->sizeHint().width(), w->minimumWidth(), std::max(w->minimumWidth(), w->maximumWidth()));
}
} // namespace

int EngineBadgeView::widthBesideStatus() const {
    const QMargins m = layout()->contentsMargins();
    int width = m.left() + m.right(), shown = 0;
    for (QWidget* part : {static_cast<QWidget*>(name_), static_cast<QWidget*>(progress_), static_cast<QWidget*>(status_),
                          static_cast<QWidget*>(action_)}) {
        if (part->isHidden()) continue;
        if (shown++ > 0) width += layout()->spacing();
        if (part != status_) width += preferredWidth(part);
    }
    return width;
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

namespace {

// The bar's row: before it places its items it decides how wide each text of the bar is, from the
// row's width and what its other items need (see fit()).
class StatusRow final : public QHBoxLayout {
public:
    // The texts of the row; their importance decides which gives way first.
    StatusRow(QWidget* bar, std::vector<ShorteningLabel*> texts, EngineBadgeView* badge)
        : QHBoxLayout(bar), texts_(std::move(texts)), badge_(badge) {}

    void setGeometry(const QRect& r) override {
        fit(r.width());
        QHBoxLayout::setGeometry(r);
    }

private:
    struct Slot {
        ShorteningLabel* label;
        std::size_t form = 0;
        int width = 0;
    };

    // Every text starts whole (or at its first form within its maximum width). While they are wider
    // than the room left by the other items, the text whose next form drops the least important part
    // takes that step (its details, its subject, then a word or clause of its reason, then of what
    // happened), and room a step freed beyond what was needed brings back parts dropped before it, so
    // that no room is left blank that a shortened text could show more in. When no form is left, the
    // texts are cut anywhere, the least important first: a text that only informs to its least width,
    // the others down to what happened; then all to their least widths.
    void fit(int width) {
        const QMargins m = contentsMargins();
        int used = m.left() + m.right(), shown = 0;
        std::vector<Slot> slots;
        for (int i = 0; i < count(); ++i) {
            QWidget* w = itemAt(i)->widget();
            if (!w || w->isHidden()) continue;
            ++shown;
            if (w == badge_) {
                used += badge_->widthBesideStatus();
                continue;
            }
            if (std::find(texts_.begin(), texts_.end(), w) == texts_.end()) used += preferredWidth(w);
        }
        used += std::max(shown - 1, 0) * spacing(); // between the items (none beside the flexible space)
        for (ShorteningLabel* text : texts_) {
            if (text->isHidden() || (text->parentWidget() == badge_ && badge_->isHidden()) || text->forms().empty()) continue;
            Slot s{text};
            const auto& forms = text->forms();
            while (s.form + 1 < forms.size() && forms[s.form].width > text->maximumWidth()) ++s.form;
            s.width = std::min(forms[s.form].width, text->maximumWidth());
            slots.push_back(s);
        }
        // The most important first.
        std::stable_sort(slots.begin(), slots.end(),
                         [](const Slot& a, const Slot& b) { return a.label->importance() > b.label->importance(); });
        const int room = width - used;
        const auto total = [&] {
            int sum = 0;
            for (const Slot& s : slots) sum += s.width;
            return sum;
        };
        const auto rank = [](const Slot& s, std::size_t form) { return StatusRow::rank(s.label->importance(), s.label->forms()[form].step); };
        while (total() > room) {
            Slot* next = nullptr; // of two as ready to step, the less important
            for (auto s = slots.rbegin(); s != slots.rend(); ++s)
                if (s->form + 1 < s->label->forms().size() && (!next || rank(*s, s->form + 1) < rank(*next, next->form + 1)))
                    next = &*s;
            if (!next) break;
            next->width = next->label->forms()[++next->form].width;
        }
        for (Slot* back = nullptr;; back = nullptr) {
            for (Slot& s : slots) {
                if (s.form == 0) continue;
                const int wider = s.label->forms()[s.form - 1].width;
                if (wider > s.label->maximumWidth() || wider - s.width > room - total()) continue;
                if (!back || rank(s, s.form) > rank(*back, back->form)) back = &s;
            }
            if (!back) break;
            back->width = back->label->forms()[--back->form].width;
        }
        for (const bool least : {true, false}) {
            for (auto s = slots.rbegin(); s != slots.rend(); ++s) {
                const int over = total() - room;
                if (over <= 0) break;
                // A text that only informs (a translation that works) has nothing to keep.
                const bool keeps = least && s->label->importance() > translationReady;
                const int floor = std::min(s->width, keeps ? s->label->leastWidth() : s->label->minimumTextWidth());
                if (s->width - floor <= 0) continue;
                s->width -= std::min(over, s->width - floor);
                fitToDrawn(*s);
            }
        }
        bool badgeChanged = false;
        for (const Slot& s : slots) {
            if (s.label->allotted() == s.width) continue;
            s.label->setAllotted(s.width);
            badgeChanged = badgeChanged || s.label->parentWidget() == badge_;
        }
        if (badgeChanged) badge_->updateGeometry();
    }

public:
    // How late a step of a text is taken, against the steps of the others: the details of every text
    // go first, then the lesson's name is cut to its first words; then the side notes (the recogniser's
    // state, the missing key, a translation that works) lose their reasons, and then a failing
    // translation its own, and the side notes are cut into what happened; only then does the name go (a
    // student knows the lesson by it), and the lesson's own reason and what happened last of all.
    static int rank(int importance, StatusMessage::Step step) {
        using Step = StatusMessage::Step;
        if (step == Step::whole) return 0;
        if (step == Step::detailDropped) return 1;
        if (importance == lessonMessage) {
            switch (step) {
            case Step::subjectCut: return 2;
            case Step::subjectDropped: return 5;
            case Step::reasonCut: return 7;
            default: return 8;
            }
        }
        const bool trouble = importance == translationTrouble;
        switch (step) {
        case Step::happenedCut: return trouble ? 6 : 4;
        case Step::reasonCut: return trouble ? 4 : 3;
        default: return 3; // a side note's own subject
        }
    }

private:
    // As wide as the text it draws in its width, which ends at a whole character.
    static void fitToDrawn(Slot& s) {
        const QFontMetrics metrics = s.label->fontMetrics();
        for (int tries = 0; tries < 3; ++tries) {
            const QString cut = ShorteningLabel::shown(s.label->forms(), metrics, s.width, s.label->elideMode());
            const int drawn = metrics.horizontalAdvance(cut) + 2;
            if (drawn >= s.width) break;
            s.width = drawn;
        }
    }

    std::vector<ShorteningLabel*> texts_;
    EngineBadgeView* badge_;
};

} // namespace

LessonStatusBar::LessonStatusBar(LessonModel& model, LessonPresentation& presentation, Translator& translator,
                                 WhisperEngine& whisper, std::function<void()> checkForUpdates, QWidget* parent)
    : QWidget(parent), model_(model), presentation_(presentation), translator_(translator) {
    setObjectName(QStringLiteral("lesson-status-bar"));
    setFont(WindowStyle::caption(font()));
    recording_ = new RecordingIndicator(model_, this);
    session_ = new LessonSessionStatus(model_, this);
    message_ = new ShorteningLabel(this);
    message_->setObjectName(QStringLiteral("lesson-status"));
    // The session status beside it tells the lesson's state ("正在听课 · 有效听课 00:12"): once is enough.
    message_->setOmitsState(true);
    message_->setMinimumTextWidth(message_->fontMetrics().horizontalAdvance(QStringLiteral("已打开…")));
    message_->setImportance(lessonMessage);
    message_->setCutsAtBoundaries(true);
    organizeAll_ = new QPushButton(QStringLiteral("整理全部原文卡"), this);
    organizeAll_->setObjectName(QStringLiteral("organize-all-raw"));
    organizeAll_->setAutoDefault(false);
    badge_ = new EngineBadgeView(model_, whisper, this);
    translation_ = new ShorteningLabel(this);
    translation_->setObjectName(QStringLiteral("translation-status"));
    translation_->setMinimumTextWidth(translation_->fontMetrics().horizontalAdvance(QStringLiteral("翻译：…")));
    translation_->setCutsAtBoundaries(true);
    // A side note: short of room, it keeps "· 未填 API Key" and gives its room to the lesson's name.
    missingKey_ = new ShorteningLabel(this);
    missingKey_->setObjectName(QStringLiteral("missing-key-note"));
    missingKey_->setImportance(missingKey);
    missingKey_->setCutsAtBoundaries(true);
    missingKey_->setMinimumTextWidth(missingKey_->fontMetrics().horizontalAdvance(QStringLiteral("· 未填 API Key")) + 2);
    WindowStyle::setAccentText(missingKey_, WindowStyle::orange());
    counts_ = new QLabel(this);
    counts_->setObjectName(QStringLiteral("lesson-counts"));
    // As wide as its text: the style's least button width would keep blank room a cut text needs.
    version_ = new MiniButton(AppVersion::text(), this);
    version_->setObjectName(QStringLiteral("app-version"));
    version_->setFlat(true);
    version_->setAutoDefault(false);
    version_->setToolTip(QStringLiteral("当前版本，点一下检查更新"));
    {
        QPalette p = version_->palette();
        p.setColor(QPalette::ButtonText, WindowStyle::secondary(palette()));
        version_->setPalette(p);
    }

    auto* row = new StatusRow(this, {translation_, message_, badge_->statusLabel(), missingKey_}, badge_);
    row->setContentsMargins(10, 5, 10, 5);
    row->addWidget(recording_);
    row->addWidget(session_);
    row->addWidget(message_);
    row->addWidget(organizeAll_);
    row->addStretch(1);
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
    message_->setMessage(model_.statusMessage());
    const MainViewLayout::OrganizeAll all = MainViewLayout::organizeAll(model_, presentation_.busy());
    organizeAll_->setVisible(all.shown);
    organizeAll_->setEnabled(all.enabled);
    // A translation that failed is as much trouble as one that cannot start: no Chinese either way.
    const bool trouble = translator_.needsDownload() || translator_.failing();
    translation_->setImportance(trouble ? translationTrouble : translationReady);
    translation_->setMessage(translator_.statusMessage(), translator_.statusDetail());
    if (trouble)
        WindowStyle::setAccentText(translation_, WindowStyle::orange());
    else
        WindowStyle::setTextColor(translation_, WindowStyle::secondary(palette()));
    const StatusMessage note = MainViewLayout::missingKeyNote(model_.apiKey());
    missingKey_->setMessage(note);
    missingKey_->setVisible(!note.isEmpty() && !MainViewLayout::saysMissingKey(model_.statusMessage()));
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
