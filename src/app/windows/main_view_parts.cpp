/*
 * Supplies the main window's content with factories that build its pieces on demand, given a
 * parent widget and, where needed, the window's coordinator. Several of them capture the lesson
 * model by reference, so it must outlive the returned parts and the widgets they make. A word
 * clicked in the focus sentence or the subtitle strip ends in showWordPopover, which needs the
 * whole sentence the word came from. Both click paths hold the coordinator in a QPointer, so a
 * click after it is destroyed does nothing.
 */
#include "app/windows/main_view_parts.h"

#include "app/windows/elided_text.h"
#include "app/windows/lesson_presentation.h"
#include "app/windows/library_panels.h"
#include "app/windows/main_workspace.h"
#include "app/windows/playback_skip_notice.h"
#include "app/windows/recording_consent_sheet.h"
#include "app/windows/subtitle_strip.h"
#include "records/transcript_timing.h"
#include "library/library_store.h"
#include "session/lesson_model.h"
#include "transcript/transcript_words.h"
#include "transcript/word_popup.h"

#include <QCursor>
#include <QPointer>
#include <QVBoxLayout>

namespace pelmor {

namespace {

// The focus view's English sentence: wrapped, every word clickable, the word being spoken in the
// accent colour while a playback runs.
class FocusSentenceLine : public SentenceWordLine {
public:
    FocusSentenceLine(LessonModel& model, LessonPresentation& presentation, QWidget* parent)
        : SentenceWordLine(parent), model_(model), presentation_(&presentation) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        text_ = new ElidedText(this);
        text_->setObjectName(QStringLiteral("focus-english-text"));
        text_->setMaxLines(1000); // the focus view scrolls a long sentence instead of cutting it
        text_->setElideMode(Qt::ElideRight);
        text_->setCursor(Qt::PointingHandCursor);
        column->addWidget(text_);
        // A vocabulary change redraws the current sentence, so its yellow marks are up to date
        // without waiting for the next setSentence().
        connect(&presentation.library(), &LibraryStore::vocabChanged, this, [this] { refresh(); });
        connect(text_, &ElidedText::wordClicked, this, [this](const QString& word) {
            // The id is null until a sentence has been set, and then there is nothing to look up.
            if (!presentation_ || chunk_.id.isNull()) return;
            showWordPopover(model_, *presentation_, word, chunk_, QRect(QCursor::pos(), QSize(1, 1)), this);
        });
    }

    void setSentence(const Chunk& chunk, std::optional<double> positionSec) override {
        // The sentence and position are kept because refresh() also runs on vocabulary changes,
        // when no caller passes them in.
        chunk_ = chunk;
        position_ = positionSec;
        refresh();
    }

    // The runs of the sentence: every word clickable, vocabulary words on yellow, the word being
    // spoken on the accent colour in white (it wins over the vocabulary mark).
    void refresh() {
        const QString& en = chunk_.en;
        // Counts in the same order as the tokens below, where it is compared with `i`; without a
        // value no word gets the accent colour.
        const std::optional<std::size_t> active = TranscriptTiming::activeIndex(position_, chunk_);
        const QSet<QString> vocabulary = presentation_ ? presentation_->library().vocabularyWords() : QSet<QString>();
        std::vector<ElidedText::Run> runs;
        // Adds the text between two words as a run of its own, so spaces and punctuation never
        // carry a word's background. An empty stretch adds nothing.
        auto plain = [&](qsizetype from, qsizetype to) {
            if (to > from) runs.push_back({en.mid(from, to - from), color_, true, {}});
        };
        // `at` is the end of the text already turned into runs. If the tokens of "Hello, world."
        // cover 0 to 5 and 7 to 12, the runs are "Hello", ", ", "world" and ".", which together
        // give back the whole sentence.
        qsizetype at = 0;
        const auto tokens = TranscriptTiming::tokens(en);
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const TextRange r = tokens[i].range;
            plain(at, r.location);
            ElidedText::Run word{en.mid(r.location, r.length), color_, true, {}};
            if (active && *active == i) {
                word.color = Qt::white;
                // The accent is taken from the palette at each refresh, not stored with the
                // sentence.
                word.background = TranscriptWords::activeColor(palette().color(QPalette::Highlight));
            } else if (vocabulary.contains(TranscriptTiming::normalisedWord(tokens[i].text))) {
                // The set is searched by the word's normalised form, while the run keeps the
                // spelling of the sentence.
                word.background = TranscriptWords::vocabularyColor();
            }
            runs.push_back(std::move(word));
            at = r.end();
        }
        // Adds what follows the last word, or the whole sentence when it has no tokens.
        plain(at, en.size());
        text_->setRuns(std::move(runs));
    }

    void setTextStyle(const QFont& font, const QColor& color) override {
        text_->setFont(font);
        color_ = color;
    }

    std::vector<int> lineTops() const override {
        std::vector<int> tops = text_->lineTops();
        // The text reports its lines relative to itself; adding its offset gives positions within
        // this widget. A line at 20 in a text placed at 6 becomes 26.
        for (int& top : tops) top += text_->y();
        return tops;
    }

private:
    LessonModel& model_;
    QPointer<LessonPresentation> presentation_;
    ElidedText* text_ = nullptr;
    QColor color_ = Qt::white;
    Chunk chunk_;
    std::optional<double> position_;
};

} // namespace

void showWordPopover(LessonModel& model, LessonPresentation& presentation, const QString& word, const Chunk& chunk,
                     const QRect& globalRect, QWidget* parent) {
    const TranscriptWordRequest request{word, chunk, model.folderName()};
    // The folder name given here is the same as in the request, so the popup and its content refer
    // to the same lesson. The content starts without a parent and is handed to the popup.
    QWidget* content = LibraryPanels::wordPopover(presentation, model.translator(), word, chunk, model.folderName(), nullptr);
    auto* popup = new WordPopup(request, content, parent);
    popup->showBeside(globalRect);
}

MainViewParts mainViewParts(LessonModel& model, AppWindowActions actions) {
    MainViewParts parts;
    parts.workspace = [&model](QWidget* parent, LessonPresentation& presentation) {
        return makeMainWorkspace(model, presentation, parent);
    };
    parts.subtitleStrip = [&model](QWidget* parent, LessonPresentation& presentation, double fontSize,
                                   bool compact) -> QWidget* {
        auto* strip = new SubtitleStrip(model, fontSize, presentation, compact, parent);
        QPointer<LessonPresentation> window(&presentation);
        // The signal carries only the sentence's id, so the sentence is looked up in the model at
        // the time of the click. An id the lesson no longer holds opens nothing.
        QObject::connect(strip, &SubtitleStrip::wordClicked, strip,
                         [&model, window, strip](const QString& word, const QUuid& chunkID) {
                             if (!window) return;
                             for (const Chunk& c : model.chunks())
                                 if (c.id == chunkID) {
                                     // The strip gives no position for the word, so a one-pixel
                                     // rectangle at the mouse pointer serves as the anchor.
                                     showWordPopover(model, *window, word, c, QRect(QCursor::pos(), QSize(1, 1)), strip);
                                     return;
                                 }
                         });
        return strip;
    };
    parts.skipNotice = [&model](QWidget* parent) -> QWidget* { return new PlaybackSkipNotice(model.playback(), parent); };
    parts.consentSheet = [](std::function<void(bool)> choose, std::function<void()> cancel, QWidget* parent) -> QDialog* {
        return new RecordingConsentSheet(std::move(choose), std::move(cancel), parent);
    };
    parts.vocabularyBook = [](LibraryStore& library, std::function<void(const QString&, const QUuid&)> select,
                              QWidget* parent) -> QWidget* {
        // The choice goes straight to `select` with the lesson's name, without the search through
        // stored lessons that LibraryPanels::vocabularyBook does. `select` is called unchecked and
        // must not be empty.
        return new VocabBookView(
            library, [select = std::move(select)](const QString& lesson, const QUuid& chunkID) { select(lesson, chunkID); },
            parent);
    };
    parts.sentenceLine = [&model](QWidget* parent, LessonPresentation& presentation) -> SentenceWordLine* {
        return new FocusSentenceLine(model, presentation, parent);
    };
    parts.reloadLibrary = [](LibraryStore& library) { library.reload(); };
    parts.historyLessons = [](LibraryStore& library) { return library.historyLessons(); };
    parts.openSubtitleWindow = std::move(actions.openSubtitleWindow);
    parts.openSettings = std::move(actions.openSettings);
    parts.checkForUpdates = std::move(actions.checkForUpdates);
    return parts;
}

} // namespace pelmor
