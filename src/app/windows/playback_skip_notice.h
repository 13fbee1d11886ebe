#pragma once
// The strip along the bottom of every main window that tells which stretches playback skipped
// because their audio is missing, with a button that dismisses it. Without a notice it is hidden and
// takes no space.
#include <QWidget>

class QLabel;
class QToolButton;

namespace pelmor {

class Playback;

class PlaybackSkipNotice : public QWidget {
    Q_OBJECT
public:
    explicit PlaybackSkipNotice(Playback& playback, QWidget* parent = nullptr);

    QLabel* textLabel() const { return text_; }
    QToolButton* closeButton() const { return close_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void fitText();

    Playback& playback_;
    QString notice_;
    QLabel* text_ = nullptr;
    QToolButton* close_ = nullptr;
};

} // namespace pelmor
