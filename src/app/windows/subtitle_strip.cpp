#include "app/windows/subtitle_strip.h"

#include "app/windows/elided_text.h"
#include "app/windows/lesson_presentation.h"
#include "window/window_style.h"
#include "session/lesson_model.h"

#include <QBoxLayout>

namespace pelmor {

namespace {

QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(float(alpha));
    return c;
}

} // namespace

SubtitleStrip::SubtitleStrip(LessonModel& model, double fontSize, LessonPresentation& presentation, bool compact,
                             QWidget* parent)
    : QWidget(parent), model_(model), fontSize_(fontSize), presentation_(presentation), compact_(compact) {
    setObjectName(QStringLiteral("subtitle-strip"));
    QBoxLayout* layout = compact_ ? static_cast<QBoxLayout*>(new QHBoxLayout(this)) : new QVBoxLayout(this);
    layout->setContentsMargins(16, compact_ ? 4 : 8, 16, compact_ ? 4 : 8);
    layout->setSpacing(compact_ ? 16 : 6);

    english_ = new ElidedText(this);
    english_->setObjectName(QStringLiteral("subtitle-strip-en"));
    chinese_ = new ElidedText(this);
    chinese_->setObjectName(QStringLiteral("subtitle-strip-zh"));
    for (ElidedText* part : {english_, chinese_}) {
        part->setMaxLines(compact_ ? 1 : 2);
        part->setElideMode(Qt::ElideLeft);
        layout->addWidget(part, 1, compact_ ? Qt::AlignVCenter : Qt::Alignment());
    }
    applyFonts();

    connect(english_, &ElidedText::wordClicked, this, [this](const QString& word) {
        if (!shownID_.isNull()) Q_EMIT wordClicked(word, shownID_);
    });
    for (auto changed : {&LessonModel::chunksChanged, &LessonModel::partialChanged, &LessonModel::lastEnChanged,
                         &LessonModel::sessionStateChanged})
        connect(&model_, changed, this, &SubtitleStrip::refresh);
    // Every playback change may move the shown sentence; only the strip is drawn again, not its host.
    connect(&model_.playback(), &Playback::changed, this, &SubtitleStrip::refresh);
    refresh();
}

const Chunk* SubtitleStrip::shownChunk(std::span<const Chunk> chunks, const std::optional<QUuid>& current, bool playing) {
    if (current)
        for (const Chunk& c : chunks)
            if (c.id == *current) return &c;
    // Between a playback's sentences (before its first one) the newest sentence would be a wrong one.
    return chunks.empty() || playing ? nullptr : &chunks.back();
}

QString SubtitleStrip::placeholder(LessonModel::SessionState state) {
    switch (state) {
    case LessonModel::SessionState::listening: return QStringLiteral("正在听…");
    case LessonModel::SessionState::paused: return QStringLiteral("已暂停听课");
    case LessonModel::SessionState::idle: break;
    }
    return QStringLiteral("点“开始听课”");
}

void SubtitleStrip::setFontSize(double size) {
    if (size == fontSize_) return;
    fontSize_ = size;
    applyFonts();
}

void SubtitleStrip::applyFonts() {
    QFont en = font();
    en.setPixelSize(qMax(1, qRound(fontSize_ * 0.8)));
    english_->setFont(en);
    QFont zh = font();
    zh.setPixelSize(qMax(1, qRound(fontSize_)));
    zh.setWeight(QFont::Medium);
    chinese_->setFont(zh);
}

QSize SubtitleStrip::minimumSizeHint() const {
    const QMargins m = layout()->contentsMargins();
    const int en = english_->linesHeight(english_->maxLines()), zh = chinese_->linesHeight(chinese_->maxLines());
    const int text = compact_ ? std::max(en, zh) : en + layout()->spacing() + zh;
    return {QWidget::minimumSizeHint().width(), m.top() + text + m.bottom()};
}

QSize SubtitleStrip::sizeHint() const { return {QWidget::sizeHint().width(), minimumSizeHint().height()}; }

void SubtitleStrip::refresh() {
    const bool playing = model_.playback().positionSec().has_value();
    const Chunk* shown = shownChunk(model_.chunks(), model_.currentChunkID(), playing);
    shownID_ = shown ? shown->id : QUuid();
    // The word lookup of the host is made once, on the first drawing with a sentence to click.
    if (shown && !presentation_.lookup())
        presentation_.setLookup(std::make_unique<WordLookup>(model_.translator()));

    std::vector<ElidedText::Run> runs;
    const QColor white(Qt::white);
    if (shown) runs.push_back({shown->en, white, true});
    if (!model_.partial().isEmpty())
        runs.push_back({runs.empty() ? model_.partial() : QStringLiteral(" ") + model_.partial(), withAlpha(white, 0.55)});
    if (model_.lastEn().isEmpty() && model_.partial().isEmpty() && !playing) {
        const QString text = placeholder(model_.sessionState());
        runs.push_back({runs.empty() ? text : QStringLiteral(" ") + text, QColor(Qt::gray)});
    }
    english_->setRuns(std::move(runs));

    // A single space keeps the line's height when there is nothing to show.
    const QString zh = shown && !shown->zh.isEmpty() ? shown->zh : QStringLiteral(" ");
    chinese_->setRuns({{zh, WindowStyle::subtitleYellow()}});
}

} // namespace pelmor
