#pragma once
// The small panel over a clicked English word: its Chinese explanation from the window's WordLookup,
// the whole sentence with its Chinese line, and three actions — add the word to the vocabulary book,
// open it in the desktop's dictionary ("dict://…"), and retry a lookup that found nothing. It shows
// the store's vocabulary live, so "已加入生词本" follows adds made in other windows.
#include "library/word_lookup.h"
#include "records/chunk.h"

#include <QFrame>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QProgressBar;

namespace pelmor {

class LibraryStore;

class WordLookupPopover : public QFrame {
    Q_OBJECT
public:
    static constexpr int popoverWidth = 380;
    // Opens an address in the application registered for it; false when none could.
    using OpenURL = std::function<bool(const QString& address)>;

    WordLookupPopover(QString word, Chunk chunk, QString lesson, WordLookup& lookup, LibraryStore& library,
                      QWidget* parent = nullptr);

    // "dict://" and the trimmed word with everything but letters, marks and digits percent-encoded.
    // Kept as text: the word sits where an address's host would, which URL parsers refuse.
    static std::optional<QString> dictionaryURL(const QString& word);
    // The desktop's dictionary when one is registered for "dict://", else nothing (false).
    static bool openInDesktop(const QString& address);
    void setOpenURL(OpenURL open) { openURL_ = std::move(open); }

    // ---- view state (read by tests)
    bool loading() const { return loading_; }
    const std::optional<WordLookupResult>& result() const { return result_; }
    std::optional<QString> error() const { return error_; }
    bool saved() const;
    QLabel* titleLabel() const { return title_; }
    QLabel* originalLabel() const { return original_; }
    QLabel* phoneticLabel() const { return phonetic_; }
    QLabel* statusLabel() const { return status_; }
    QLabel* sourceLabel() const { return source_; }
    QLabel* chineseLine() const { return zh_; }
    QPushButton* retryButton() const { return retry_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* dictionaryButton() const { return dictionary_; }

Q_SIGNALS:
    // A lookup run ended and its answer is shown (tests wait for it).
    void answered();

private:
    void run();
    void render();
    void addToBook();
    void openDictionary();
    void setError(std::optional<QString> error);

    const QString word_;
    const Chunk chunk_;
    const QString lesson_;
    WordLookup& lookup_;
    LibraryStore& library_;
    OpenURL openURL_;

    std::optional<WordLookupResult> result_;
    bool loading_ = true;
    std::optional<QString> error_;
    int retryCount_ = 0;
    quint64 runGeneration_ = 0;

    QLabel* title_ = nullptr;
    QLabel* original_ = nullptr;
    QLabel* phonetic_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* definition_ = nullptr;
    QLabel* source_ = nullptr;
    QPushButton* retry_ = nullptr;
    QLabel* zh_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* dictionary_ = nullptr;
};

} // namespace pelmor
