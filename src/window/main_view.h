#pragma once
// MainView: the content of every main lesson window. From top to bottom: the warning banners, then
// either the normal layout (toolbar, mark strip, subtitle strip, transcript-and-canvas workspace) or
// the focus layout (the focus view beside a narrow column), then the skip notice, the status bar and
// the mini player. It hosts the window's sheets and the re-organise review, and reacts to the model
// and to its own coordinator. Everything the model publishes shows in every main window at once;
// the coordinator (sheets, panes, busy flag, reveal requests) belongs to this window alone.
//
// The pieces that live above this library (the workspace with its canvas and transcript pane, the
// subtitle strip, the consent sheet, the vocabulary book, the focus view's clickable English line,
// the skip notice) come from the application through MainViewParts; any left empty is simply absent.
#include "records/chunk.h"
#include "window/lesson_presentation.h"
#include "window/reorganize_diff_sheet.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAction;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace pelmor {

class ClaudeWarningBanner;
class FocusSubtitle;
class CompactLessonControls;
class InsightSheetModel;
class LessonControls;
class LessonMarkControls;
class LessonMiniPlayer;
class LessonModel;
class LessonStatusBar;
class LibraryStore;
class PlaybackKeyView;
class RecordingIndicator;
class Translator;
class WhisperEngine;

// The English sentence of the focus view with clickable words and the word being spoken marked.
class SentenceWordLine : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    // `positionSec`: the playback position, for the spoken word (none while nothing plays).
    virtual void setSentence(const Chunk& chunk, std::optional<double> positionSec) = 0;
    virtual void setTextStyle(const QFont& font, const QColor& color) = 0;
    // The top of each of its lines in its own coordinates (none known: it is one block).
    virtual std::vector<int> lineTops() const { return {}; }
};

struct MainViewParts {
    // The transcript-and-canvas workspace over the window's coordinator, and how it scrolls the
    // canvas to the point of the selected sentence.
    struct Workspace {
        QWidget* widget = nullptr;
        std::function<void()> revealSelectedPoint;
    };
    std::function<Workspace(QWidget* parent, LessonPresentation& presentation)> workspace;
    // The bilingual subtitle strip at a font size; `compact`: English and Chinese side by side.
    std::function<QWidget*(QWidget* parent, LessonPresentation& presentation, double fontSize, bool compact)>
        subtitleStrip;
    // The strip that names the stretches a playback skipped.
    std::function<QWidget*(QWidget* parent)> skipNotice;
    // The recording-consent question; it reports through the callbacks and never closes itself.
    std::function<QDialog*(std::function<void(bool)> choose, std::function<void()> cancel, QWidget* parent)>
        consentSheet;
    // The vocabulary book over the window's library; choosing an entry's source sentence calls
    // `select` with the entry's lesson folder name and sentence id.
    std::function<QWidget*(LibraryStore& library, std::function<void(const QString&, const QUuid&)> select,
                           QWidget* parent)>
        vocabularyBook;
    // The focus view's English line (absent: the sentence as plain wrapped text).
    std::function<SentenceWordLine*(QWidget* parent, LessonPresentation& presentation)> sentenceLine;
    // The library's operations the window uses: reading its logs again, and its lesson folders.
    std::function<void(LibraryStore& library)> reloadLibrary;
    std::function<QStringList(LibraryStore& library)> historyLessons;
    std::function<void()> openSubtitleWindow;
    std::function<void()> openSettings;
    std::function<void()> checkForUpdates;
    // Shows a lesson folder in the file manager (absent: the desktop's default handler of the folder).
    std::function<void(const QString& folder)> showFolder;
};

class MainView : public QWidget {
    Q_OBJECT
public:
    static constexpr int minimumWidth = 900, minimumHeight = 640;
    static constexpr int focusColumnWidth = 76;
    static constexpr int toolbarHeight = 44;

    // `presentation`: the window's coordinator; null makes one of its own for the view's life.
    MainView(LessonModel& model, Translator& translator, WhisperEngine& whisper, MainViewParts parts,
             std::shared_ptr<LibraryStore> library, QWidget* parent = nullptr);
    MainView(LessonModel& model, Translator& translator, WhisperEngine& whisper, MainViewParts parts,
             LessonPresentation* presentation, QWidget* parent = nullptr);
    ~MainView() override;

    LessonModel& model() const { return model_; }
    LessonPresentation& presentation() const { return *presentation_; }

    // ---- the subtitle font size ("subtitleFontSize") and the audio source ("useSystemAudio")
    double fontSize() const;
    bool useSystemAudio() const;

    // ---- pieces, for the window and for tests
    QLabel* unsavedBar() const { return unsaved_; }
    QWidget* audioBar() const { return audioBar_; }
    QLabel* audioWarningLabel() const { return audioText_; }
    QPushButton* audioSettingsLink() const { return audioLink_; }
    ClaudeWarningBanner* serviceBanner() const { return serviceBanner_; }
    QLabel* readOnlyBar() const { return readOnly_; }
    QWidget* normalLayout() const { return normal_; }
    QWidget* focusLayout() const { return focus_; }
    QWidget* toolbar() const { return toolbar_; }
    QLineEdit* titleField() const { return titleField_; }
    CompactLessonControls* compactControls() const { return compact_; }
    QPushButton* transcriptButton() const { return transcriptButton_; }
    QPushButton* historyButton() const { return historyButton_; }
    QPushButton* vocabularyButton() const { return vocabularyButton_; }
    QToolButton* moreButton() const { return moreButton_; }
    QMenu* moreMenu() const { return moreMenu_; }
    QAction* quizAction() const { return quizAction_; }
    QAction* folderAction() const { return folderAction_; }
    // The focus button's action: its text, help and shortcut (Ctrl+Shift+F) in either layout.
    QAction* focusAction() const { return focusAction_; }
    QWidget* fontSizePopup() const { return fontPopup_; }
    QWidget* markStrip() const { return markStrip_; }
    LessonMarkControls* markControls() const { return marks_; }
    // The strip's frame (black) and the strip inside it; null while no strip is shown.
    QWidget* subtitleFrame() const { return subtitleFrame_; }
    QWidget* subtitleStrip() const { return subtitleStrip_; }
    QWidget* workspace() const { return workspace_; }
    QWidget* skipNotice() const { return skipNotice_; }
    LessonStatusBar* statusBar() const { return statusBar_; }
    LessonMiniPlayer* miniPlayer() const { return miniPlayer_; }
    PlaybackKeyView* playbackKeys() const { return keys_; }

    // ---- focus view
    QWidget* focusView() const { return focusView_; }
    QLabel* focusTitle() const { return focusTitle_; }
    QWidget* focusEnglish() const; // the word line or the placeholder, whichever is shown
    QLabel* focusPlaceholder() const { return focusPlaceholder_; }
    QLabel* focusPartial() const { return focusPartial_; }
    QLabel* focusChinese() const { return focusChinese_; }
    QLabel* focusCardCount() const { return focusCount_; }
    LessonControls* focusControls() const { return focusControls_; }
    LessonMarkControls* focusMarks() const { return focusMarks_; }
    // The point sizes of the focus view's lines for a subtitle size (English, Chinese).
    static double focusEnglishSize(double fontSize);
    static double focusChineseSize(double fontSize);

    // ---- sheets
    // The sheet shown for the coordinator's `sheet`, and the re-organise review, if any.
    QDialog* shownSheet() const { return sheet_; }
    ReorganizeDiffSheet* reviewSheet() const { return review_; }
    InsightSheetModel& insightSheets() const { return *insights_; }

    // Scrolls the canvas to the point citing the selected sentence (the workspace's).
    void revealSelectedPoint();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build();
    QWidget* buildToolbar(QWidget* parent);
    QWidget* buildFocusLayout(QWidget* parent);
    void buildMoreMenu();
    void showFontSizePopup();

    void refreshBanners();
    void refreshLayout();
    void refreshToolbar();
    void refreshFocusButton();
    void refreshSubtitleStrip();
    void refreshFocusView();
    void watchReminder();

    void showSheet();
    void showReview();
    QDialog* vocabularySheet();
    void openVocabularySource(const QString& folderName, const QUuid& chunkID);

    LessonModel& model_;
    Translator& translator_;
    WhisperEngine& whisper_;
    MainViewParts parts_;
    QPointer<LessonPresentation> presentation_;
    bool ownsPresentation_ = false;
    bool shown_ = false;
    bool reminderDue_ = false;
    std::optional<LessonPresentation::Sheet> lastSheet_;
    std::optional<QString> lastFolder_;

    QLabel* unsaved_ = nullptr;
    QWidget* audioBar_ = nullptr;
    QLabel* audioIcon_ = nullptr;
    QLabel* audioText_ = nullptr;
    QPushButton* audioLink_ = nullptr;
    ClaudeWarningBanner* serviceBanner_ = nullptr;
    QLabel* readOnly_ = nullptr;
    QStackedWidget* layouts_ = nullptr;
    QWidget* normal_ = nullptr;
    QWidget* focus_ = nullptr;

    QWidget* toolbar_ = nullptr;
    QLineEdit* titleField_ = nullptr;
    CompactLessonControls* compact_ = nullptr;
    QPushButton* transcriptButton_ = nullptr;
    QPushButton* historyButton_ = nullptr;
    QPushButton* vocabularyButton_ = nullptr;
    QToolButton* moreButton_ = nullptr;
    QMenu* moreMenu_ = nullptr;
    QAction* quizAction_ = nullptr;
    QAction* folderAction_ = nullptr;
    QAction* focusAction_ = nullptr;
    QPointer<QWidget> fontPopup_;

    QWidget* markStrip_ = nullptr;
    LessonMarkControls* marks_ = nullptr;
    QVBoxLayout* normalColumn_ = nullptr;
    QWidget* subtitleFrame_ = nullptr;
    QWidget* subtitleStrip_ = nullptr;
    QFrame* subtitleDivider_ = nullptr;
    std::optional<std::pair<bool, double>> stripShape_; // compact, font size of the strip built
    QWidget* workspace_ = nullptr;
    std::function<void()> revealSelectedPoint_;
    QWidget* skipNotice_ = nullptr;
    LessonStatusBar* statusBar_ = nullptr;
    LessonMiniPlayer* miniPlayer_ = nullptr;
    PlaybackKeyView* keys_ = nullptr;

    QWidget* focusView_ = nullptr;
    QLabel* focusTitle_ = nullptr;
    RecordingIndicator* focusRecording_ = nullptr;
    FocusSubtitle* focusSubtitle_ = nullptr;
    QString focusShown_;          // what the subtitle shows, to see when it changed
    SentenceWordLine* focusWords_ = nullptr;
    QLabel* focusPlainEnglish_ = nullptr; // without a word line: the sentence as plain text
    QLabel* focusPlaceholder_ = nullptr;
    QLabel* focusPartial_ = nullptr;
    QLabel* focusChinese_ = nullptr;
    LessonControls* focusControls_ = nullptr;
    QVBoxLayout* focusColumn_ = nullptr;
    LessonMarkControls* focusMarks_ = nullptr;
    QLabel* focusCount_ = nullptr;
    QToolButton* focusButton_ = nullptr;

    InsightSheetModel* insights_ = nullptr;
    QPointer<QDialog> sheet_;
    QPointer<ReorganizeDiffSheet> review_;
    std::optional<QUuid> reviewID_;
    QPointer<QLabel> vocabularyStatus_;
};

} // namespace pelmor
