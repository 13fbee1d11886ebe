#pragma once
// The large bilingual subtitle band of the current sentence: its English words (clickable), the
// unfinished text after them, and the Chinese line below (or beside, in the compact form). Both
// parts are cut from the front so the newest words stay visible.
#include "records/chunk.h"
#include "session/lesson_model.h"

#include <QWidget>

#include <optional>
#include <span>

class QBoxLayout;

namespace pelmor {

class ElidedText;
class LessonPresentation;

class SubtitleStrip : public QWidget {
    Q_OBJECT
public:
    // `presentation` is the host window's (not owned); the strip makes its word lookup on first use.
    SubtitleStrip(LessonModel& model, double fontSize, LessonPresentation& presentation, bool compact,
                  QWidget* parent = nullptr);

    void setFontSize(double size);
    double fontSize() const { return fontSize_; }
    bool compact() const { return compact_; }

    // The sentence the strip shows: the one with id `current`, else (unless a playback is `playing`)
    // the newest; none for no sentences.
    static const Chunk* shownChunk(std::span<const Chunk> chunks, const std::optional<QUuid>& current, bool playing);
    // The placeholder for an empty strip by session state.
    static QString placeholder(LessonModel::SessionState state);

    // As high as the lines it allows take whole: two English over two Chinese lines, or one line of
    // each side by side when compact.
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

    ElidedText* english() const { return english_; }
    ElidedText* chinese() const { return chinese_; }

Q_SIGNALS:
    // A word of the shown sentence was clicked (the word lookup of the host opens from here).
    void wordClicked(const QString& word, const QUuid& chunkID);

private:
    void refresh();
    void applyFonts();

    LessonModel& model_;
    double fontSize_;
    LessonPresentation& presentation_;
    const bool compact_;
    QUuid shownID_;
    ElidedText* english_ = nullptr;
    ElidedText* chinese_ = nullptr;
};

} // namespace pelmor
