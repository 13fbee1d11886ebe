/*
 * Lays out two note cards as columns of check boxes and turns the ticked mix into one card edit.
 * The check boxes write straight into selection_, and each toggle calls refresh(), which asks
 * selection_.edit() whether the choice amounts to an edit and enables the apply button
 * accordingly. apply() computes that edit again and hands it to onConfirm_; the sheet closes if
 * the call returns and shows the message if it throws an error. The two cards are the sheet's own
 * copies and serve only as input.
 */
#include "reorganize_diff_sheet.h"

#include "canvas_point_style.h"
#include "records/error.h"
#include "records/ids.h"
#include "window_style.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <exception>

namespace pelmor {

namespace {

// Type sizes relative to the body font (13 points on the reference layout).
constexpr double kTitle2 = 17.0 / 13, kTitle3 = 15.0 / 13, kHeadline = 1.0, kCallout = 12.0 / 13, kCaption = 10.0 / 13;

// The sheet keeps the light scheme whatever the desktop's; its secondary and error texts read on its background.
QColor secondaryText() {
    const QPalette light = WindowStyle::lightPalette();
    return WindowStyle::secondaryOn(light, light.color(QPalette::Window));
}
QColor errorText() { return WindowStyle::readable(WindowStyle::red(), WindowStyle::lightPalette().color(QPalette::Window)); }

// Scales the application font: with a 13-point body, kTitle2 gives 17 points and kCaption 10. A
// font whose size is set in pixels reports a point size of -1, and 13 is used as the base instead.
QFont typeFont(double scale, QFont::Weight weight = QFont::Normal) {
    QFont f = QApplication::font();
    const double base = f.pointSizeF() > 0 ? f.pointSizeF() : 13;
    f.setPointSizeF(base * scale);
    f.setWeight(weight);
    return f;
}

// Without a colour the label keeps the palette it inherits from the sheet; with one, only its text
// colour is replaced.
QLabel* diffLabel(const QString& text, const QFont& f, std::optional<QColor> color = std::nullopt, bool selectable = false) {
    auto* l = new QLabel(text);
    l->setFont(f);
    l->setWordWrap(true);
    // Note text is shown literally: with automatic detection, text that looks like HTML would be
    // rendered as markup.
    l->setTextFormat(Qt::PlainText);
    if (color) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, *color);
        l->setPalette(p);
    }
    if (selectable) l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

QString sourceLabel(const NotePoint& p) {
    QString text = p.source == NoteSource::teacher ? QStringLiteral("老师原话")
                   : p.source == NoteSource::ai    ? QStringLiteral("AI 总结")
                                                   : QStringLiteral("我的批注");
    if (p.edited) text += QStringLiteral(" · 已编辑");
    return text;
}

QString rowColor(NoteSource source) {
    switch (source) {
    case NoteSource::teacher: return QStringLiteral("#ffffff");
    case NoteSource::ai: return QStringLiteral("#f2f2f2");      // white 0.95
    case NoteSource::mine: return QStringLiteral("#ebf5fc");    // (0.92, 0.96, 0.99)
    }
    // Reached only by a value outside the enumeration; the row is then white like a teacher's.
    return QStringLiteral("#ffffff");
}

} // namespace

// Every check box gets its initial state before its toggled signal is connected. Otherwise setting
// it would call refresh() while applyButton_ and errorLine_ are still null. The closing refresh()
// needs both widgets, so it stays last.
ReorganizeDiffSheet::ReorganizeDiffSheet(NoteCard original, NoteCard candidate, ReorganizeSelection selection,
                                         Confirm onConfirm, Cancel onCancel, QWidget* parent)
    : QDialog(parent), original_(std::move(original)), candidate_(std::move(candidate)),
      selection_(std::move(selection)), onConfirm_(std::move(onConfirm)), onCancel_(std::move(onCancel)) {
    setWindowTitle(QStringLiteral("重新整理"));
    setModal(true);
    setFixedSize(880, 620);
    setPalette(WindowStyle::lightPalette());
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    layout->setContentsMargins(24, 24, 24, 24);

    layout->addWidget(diffLabel(QStringLiteral("重新整理 · 新旧对比"), typeFont(kTitle2, QFont::Bold)));
    layout->addWidget(diffLabel(QStringLiteral("左右独立选择，不按行号配对。已编辑内容默认保留；我的批注始终保留。原声位置随要点原样搬运。"),
                            typeFont(kCallout), secondaryText()));

    auto* columns = new QHBoxLayout;
    columns->setSpacing(20);
    // Both columns fill the height; their rows start at the top.
    columns->addWidget(column(QStringLiteral("原笔记 · 勾选保留"), original_, true), 1);
    columns->addWidget(column(QStringLiteral("整理建议 · 勾选采用"), candidate_, false), 1);
    // The columns take all the height left over, so long cards scroll inside them and the title,
    // check box and buttons stay in view.
    layout->addLayout(columns, 1);

    useTitle_ = new QCheckBox(QStringLiteral("采用新标题"));
    useTitle_->setObjectName(QStringLiteral("reorganize-use-title"));
    useTitle_->setChecked(selection_.useTitle);
    connect(useTitle_, &QCheckBox::toggled, this, [this](bool on) {
        selection_.useTitle = on;
        refresh();
    });
    layout->addWidget(useTitle_);

    // Starts empty and hidden; refresh() shows it once error_ holds a message. The text is
    // selectable so that it can be copied.
    errorLine_ = diffLabel(QString(), typeFont(kCallout), errorText(), true);
    errorLine_->setObjectName(QStringLiteral("reorganize-error"));
    errorLine_->hide();
    layout->addWidget(errorLine_);

    auto* bottom = new QHBoxLayout;
    QLabel* note = diffLabel(QStringLiteral("确认后可撤销；取消不会改动任何内容。"), typeFont(kCaption), secondaryText());
    note->setWordWrap(false);
    bottom->addWidget(note, 0, Qt::AlignVCenter);
    bottom->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("取消"));
    cancel->setObjectName(QStringLiteral("reorganize-cancel"));
    // Push buttons in a dialog are auto-default, and a focused one would take Enter. With that off
    // here, Enter goes to the apply button even while this one has the focus.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &ReorganizeDiffSheet::reject);
    bottom->addWidget(cancel);
    applyButton_ = new QPushButton(QStringLiteral("应用所选"));
    applyButton_->setObjectName(QStringLiteral("reorganize-apply"));
    applyButton_->setDefault(true);
    connect(applyButton_, &QPushButton::clicked, this, &ReorganizeDiffSheet::apply);
    bottom->addWidget(applyButton_);
    layout->addLayout(bottom);

    refresh();
}

// Builds one side: heading, both titles and a scrolling list of rows. isOriginal picks which set
// of selection_ the rows edit and whether the card's "mine" points are listed.
QWidget* ReorganizeDiffSheet::column(const QString& title, const NoteCard& card, bool isOriginal) {
    auto* box = new QWidget;
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);
    v->addWidget(diffLabel(title, typeFont(kHeadline, QFont::Bold)));
    v->addWidget(diffLabel(card.titleZh, typeFont(kTitle3, QFont::Medium), std::nullopt, true));
    v->addWidget(diffLabel(card.titleEn, typeFont(kCaption), secondaryText(), true));

    auto* rows = new QWidget;
    auto* list = new QVBoxLayout(rows);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(12);
    for (const NotePoint& p : card.points) {
        // The candidate's "mine" points are copies of the original's and are never taken from it.
        if (!isOriginal && p.source == NoteSource::mine) continue;
        list->addWidget(row(p, isOriginal));
    }
    // The stretch takes the spare height, so a few rows keep their natural size at the top.
    list->addStretch(1);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(isOriginal ? QStringLiteral("reorganize-original") : QStringLiteral("reorganize-candidate"));
    // The rows take the viewport's width, so their labels wrap to it and no horizontal scroll bar
    // is needed.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setWidget(rows);
    v->addWidget(scroll, 1);
    return box;
}

QWidget* ReorganizeDiffSheet::row(const NotePoint& point, bool isOriginal) {
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("pointRow"));
    // The selector names the frame by its object name because QLabel is a QFrame too: a bare
    // QFrame rule would also give the labels inside a background and rounded corners.
    frame->setStyleSheet(QStringLiteral("QFrame#pointRow { background: %1; border-radius: 8px; }").arg(rowColor(point.source)));
    auto* v = new QVBoxLayout(frame);
    v->setContentsMargins(12, 12, 12, 12);
    v->setSpacing(6);

    auto* check = new QCheckBox(sourceLabel(point));
    check->setObjectName((isOriginal ? QStringLiteral("original-") : QStringLiteral("candidate-")) + uuidText(point.id));
    check->setFont(typeFont(kCaption, QFont::Medium));
    // The user's own points are always kept, so the box is ticked and locked, and no handler is
    // connected: the point's id is neither added to keepOriginal nor removed from it here.
    if (isOriginal && point.source == NoteSource::mine) {
        check->setChecked(true);
        check->setEnabled(false);
    } else {
        // The set is a member of selection_, so the handler's reference stays valid as long as the
        // sheet, which is also the connection's context. The id is copied, so the handler does not
        // depend on the point.
        QSet<QUuid>& set = isOriginal ? selection_.keepOriginal : selection_.useCandidate;
        check->setChecked(set.contains(point.id));
        const QUuid id = point.id;
        connect(check, &QCheckBox::toggled, this, [this, &set, id](bool on) {
            if (on) set.insert(id);
            else set.remove(id);
            refresh();
        });
    }
    v->addWidget(check);
    // A point may lack either language; an empty text gets no label, which would leave a gap in
    // the row.
    if (!point.zh.isEmpty()) v->addWidget(diffLabel(point.zh, QApplication::font(), std::nullopt, true));
    if (!point.en.isEmpty()) v->addWidget(diffLabel(point.en, typeFont(kCallout), secondaryText(), true));
    v->addWidget(diffLabel(CanvasPointStyle::provenance(point), typeFont(kCaption), secondaryText(), true));
    return frame;
}

// Brings the button and the error line in step with selection_ and error_. It runs after each
// toggle and each failed commit, so the button is enabled exactly when edit() yields something to
// apply.
void ReorganizeDiffSheet::refresh() {
    applyButton_->setEnabled(selection_.edit(original_, candidate_).has_value());
    errorLine_->setText(error_.value_or(QString()));
    errorLine_->setVisible(error_.has_value());
}

void ReorganizeDiffSheet::apply() {
    const auto edit = selection_.edit(original_, candidate_);
    // apply() is public and can be called without the button, so the empty case is checked here as
    // well.
    if (!edit) return;
    try {
        // With no onConfirm_ set, nothing is committed and the sheet still closes as accepted.
        if (onConfirm_) onConfirm_(*edit);
    } catch (const Error& e) {
        // The selection is left as it was, so the user can change it or press apply again.
        error_ = e.description();
        refresh();
        return;
    } catch (const std::exception& e) {
        error_ = QString::fromUtf8(e.what());
        refresh();
        return;
    }
    // Closing through done() bypasses reject(), so onCancel_ is not called after a commit.
    done(QDialog::Accepted);
}

// ScreenFit's Ctrl+W handling also ends here. onCancel_ runs first, while the sheet is still open,
// and the base class then closes it with the rejected result.
void ReorganizeDiffSheet::reject() {
    if (onCancel_) onCancel_();
    QDialog::reject();
}

} // namespace pelmor
