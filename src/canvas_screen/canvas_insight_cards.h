#pragma once
// The after-class insights strip of the canvas header: one entry each for the summary, the todos and
// the review questions, each opening a floating panel with its content. In a narrow header the three
// entries fold into one menu "更多", which also carries the host's other canvas commands. The strip
// only shows things; bringing a card into view, playing audio and opening the review questions are
// the host's callbacks. Its one state is which entry is open.
#include "records/insight_record.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QPointer>
#include <QSet>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QMenu;
class QToolButton;
class QVBoxLayout;

namespace pelmor {

class CanvasInsightCards : public QWidget {
    Q_OBJECT
public:
    enum class Entry { summary, todos, quiz };

    struct Inputs {
        std::vector<SummaryPoint> summaries;
        std::vector<TodoItem> todos;
        int quizCount = 0;
        bool generating = false;
        QString message;
        bool canPlay = false;
        QString playHint;
        QSet<QUuid> existingCardIDs;

        bool operator==(const Inputs&) const = default;
    };
    struct Callbacks {
        std::function<void(const QUuid& cardID)> onReveal;
        std::function<void(const std::vector<AudioSpan>&)> onPlay;
        std::function<void()> onQuiz;
    };
    // Adds the host's further commands to the compact menu, below a divider.
    using ExtraMenu = std::function<void(QMenu*)>;

    CanvasInsightCards(Inputs inputs, Callbacks callbacks, bool compact, ExtraMenu extraMenu = {},
                       QWidget* parent = nullptr);

    // New inputs show at once, also in an open panel (which stays open).
    void setInputs(Inputs inputs);
    const Inputs& inputs() const { return inputs_; }
    bool compact() const { return compact_; }

    const std::optional<Entry>& opened() const { return opened_; }
    // Opens an entry's panel (none closes it).
    void setOpened(std::optional<Entry> entry);
    // An entry's strip button: closes its own open panel, else opens it.
    void toggle(Entry entry);

    // "总结", "待办 <n>", "复习题 <n>".
    QString title(Entry entry) const;
    bool populated(Entry entry) const;
    // The tooltip of an entry's strip button: "收起", "查看" or "暂无内容".
    QString entryToolTip(Entry entry) const;

    // Wide form: the three strip buttons; compact form: null.
    QToolButton* entryButton(Entry entry) const;
    // Compact form: the "更多" menu button and its menu (filled each time it opens).
    QToolButton* menuButton() const { return menuButton_; }
    QMenu* menu() const { return menu_; }
    // Fills a menu as the compact menu shows it: the three entries, a divider, the extra menu.
    void fillMenu(QMenu* menu);
    // The open panel, null when none is open.
    QFrame* panel() const { return opened_ ? panel_.data() : nullptr; }

    // Where the panel of `size` goes for a strip whose bottom centre is `anchor`: centred under it,
    // moved inside `window` and `screen` (global coordinates; an invalid rectangle is ignored).
    static QPoint panelPosition(QPoint anchor, QSize size, QRect window, QRect screen);

    // The panel's title of an entry ("这节课讲了什么" for the summary, else the strip title).
    QString panelTitle(Entry entry) const;

private:
    void refreshButtons();
    void showPanel();
    void rebuildPanel();
    void fillSummary(QVBoxLayout* body);
    void fillTodos(QVBoxLayout* body);
    void fillQuiz(QVBoxLayout* body);
    QColor color(Entry entry) const;

    Inputs inputs_;
    Callbacks callbacks_;
    bool compact_;
    ExtraMenu extraMenu_;
    std::optional<Entry> opened_;
    std::optional<Entry> dismissedEntry_;
    QElapsedTimer dismissedAt_;

    QToolButton* buttons_[3] = {nullptr, nullptr, nullptr};
    QToolButton* menuButton_ = nullptr;
    QMenu* menu_ = nullptr;
    QPointer<QFrame> panel_;
    QPointer<QWidget> panelContent_;
    QVBoxLayout* panelBody_ = nullptr;
    QLabel* panelTitle_ = nullptr;
};

} // namespace pelmor
