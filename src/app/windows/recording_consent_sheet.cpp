#include "app/windows/recording_consent_sheet.h"

#include "app/windows/app_texts.h"
#include "records/text.h"
#include "window/window_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelmor {

RecordingConsentSheet::RecordingConsentSheet(std::function<void(bool)> onChoose, std::function<void()> onCancel,
                                             QWidget* parent)
    : QDialog(parent), onChoose_(std::move(onChoose)), onCancel_(std::move(onCancel)) {
    setObjectName(QStringLiteral("recording-consent-sheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("保存原声"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(20);

    auto wrapped = [this](const QString& id, const QString& text) {
        auto* label = new QLabel(keepWordsWhole(text), this); // lines broken only between words
        label->setObjectName(id);
        label->setWordWrap(true);
        label->setTextFormat(Qt::PlainText);
        return label;
    };

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    const QFont titleFont = WindowStyle::title2(font());
    const int side = QFontMetrics(titleFont).height();
    auto* icon = new QLabel(this);
    icon->setPixmap(WindowStyle::symbol(WindowStyle::Symbol::waveformCircle, palette().color(QPalette::WindowText))
                        .pixmap(QSize(side, side), devicePixelRatioF()));
    auto* title = wrapped(QStringLiteral("consent-title"), QStringLiteral("要保存这节课的原声吗？"));
    title->setFont(titleFont);
    titleRow->addWidget(icon, 0, Qt::AlignVCenter);
    titleRow->addWidget(title, 1);
    layout->addLayout(titleRow);

    layout->addWidget(wrapped(QStringLiteral("consent-what"),
                              QStringLiteral("保存后，课后可以点句回放。录音只保存在这节课的文件夹里（16 kHz 单声道，约 115 MB/小时）。")));
    auto* permission = wrapped(QStringLiteral("consent-permission"), QStringLiteral("录音前请先确认学校和老师允许。"));
    permission->setFont(WindowStyle::weighted(font(), QFont::DemiBold));
    layout->addWidget(permission);
    auto* defaults = wrapped(
        QStringLiteral("consent-default"),
        QStringLiteral("设置默认不保存；本次选择只对这节课生效。开始按钮旁可随课选择，设置可更改以后课程的默认值。不保存仍有字幕和笔记，但课后不能回放。"));
    WindowStyle::setTextColor(defaults, WindowStyle::secondary(palette()));
    layout->addWidget(defaults);
    auto* disclosure = wrapped(QStringLiteral("consent-disclosure"), AppTexts::uploadDisclosure);
    disclosure->setFont(WindowStyle::caption(font()));
    WindowStyle::setTextColor(disclosure, WindowStyle::secondary(palette()));
    layout->addWidget(disclosure);

    auto* buttons = new QHBoxLayout;
    auto button = [this](const QString& id, const QString& text) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(id);
        // Return must always mean the default button, whichever button has the focus.
        b->setAutoDefault(false);
        return b;
    };
    cancel_ = button(QStringLiteral("consent-cancel"), QStringLiteral("取消"));
    skip_ = button(QStringLiteral("consent-skip"), QStringLiteral("不保存并开始"));
    save_ = button(QStringLiteral("consent-save"), QStringLiteral("保存原声并开始"));
    save_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addStretch(1);
    buttons->addWidget(skip_);
    buttons->addWidget(save_);
    layout->addLayout(buttons);

    connect(cancel_, &QPushButton::clicked, this, [this] { if (onCancel_) onCancel_(); });
    connect(skip_, &QPushButton::clicked, this, [this] { if (onChoose_) onChoose_(false); });
    connect(save_, &QPushButton::clicked, this, [this] { if (onChoose_) onChoose_(true); });

    // Exactly 540 wide, as tall as the wrapped texts need.
    setFixedWidth(sheetWidth);
    setFixedHeight(layout->totalHeightForWidth(sheetWidth));
}

void RecordingConsentSheet::reject() {
    if (onCancel_) onCancel_();
}

} // namespace pelmor
