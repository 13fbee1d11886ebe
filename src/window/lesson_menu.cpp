/*
 * Builds a menu whose items run callbacks fetched from a provider at the moment of use, so the
 * menu holds no window state itself. The second constructor delegates to the first with a provider
 * made from a model and a presentation, then connects their signals to refresh(). refresh() asks
 * the same provider for the pause title and for what may be enabled.
 */
#include "window/lesson_menu.h"

#include "session/lesson_model.h"
#include "window/lesson_presentation.h"

#include <QPointer>

namespace pelmor {

LessonCommandsMenu::LessonCommandsMenu(Provider provider, QWidget* parent)
    : QMenu(QStringLiteral("听课"), parent), provider_(std::move(provider)) {
    setObjectName(QStringLiteral("lesson-menu"));
    // The member pointer names the callback an item runs, so all three items share this code.
    auto item = [this](const QString& title, QKeyCombination keys, std::function<void()> LessonCommandActions::*action) {
        QAction* a = addAction(title);
        a->setShortcut(QKeySequence(keys));
        a->setShortcutContext(Qt::WindowShortcut);
        // The window's actions are read again when the item is chosen.
        connect(a, &QAction::triggered, this, [this, action] {
            const std::optional<LessonCommandActions> actions = provider_ ? provider_() : std::nullopt;
            // Either the whole set or a single callback may be missing, and calling an empty
            // std::function would throw.
            if (actions && (*actions).*action) ((*actions).*action)();
            refresh();
        });
        return a;
    };
    pause_ = item(LessonCommandActions::noWindowPauseTitle(), Qt::CTRL | Qt::SHIFT | Qt::Key_P,
                  &LessonCommandActions::pauseOrResume);
    addSeparator();
    transcript_ = item(QStringLiteral("显示/收起原文"), Qt::CTRL | Qt::SHIFT | Qt::Key_T,
                       &LessonCommandActions::toggleTranscript);
    vocabulary_ = item(QStringLiteral("生词本"), Qt::CTRL | Qt::SHIFT | Qt::Key_V, &LessonCommandActions::openVocabulary);
    // A bare provider announces no changes, so the states are read again just before the menu
    // opens.
    connect(this, &QMenu::aboutToShow, this, &LessonCommandsMenu::refresh);
    // Must come after the three items are created, because refresh() dereferences them all.
    refresh();
}

LessonCommandsMenu::LessonCommandsMenu(LessonModel& model, LessonPresentation& presentation, QWidget* parent)
    : LessonCommandsMenu(
          [m = QPointer<LessonModel>(&model), w = QPointer<LessonPresentation>(&presentation)]()
              -> std::optional<LessonCommandActions> {
              // The guarded pointers turn null when their objects are destroyed; the menu then
              // acts as if no window offered actions.
              if (!m || !w) return std::nullopt;
              return LessonCommandActions::of(*m, *w);
          },
          parent) {
    // A disabled item's shortcut does not fire, so the states follow every change at once.
    for (auto changed : {&LessonModel::sessionStateChanged, &LessonModel::readOnlyChanged, &LessonModel::runningChanged})
        connect(&model, changed, this, &LessonCommandsMenu::refresh);
    connect(&presentation, &LessonPresentation::busyChanged, this, &LessonCommandsMenu::refresh);
}

void LessonCommandsMenu::refresh() {
    const std::optional<LessonCommandActions> actions = provider_ ? provider_() : std::nullopt;
    pause_->setText(actions ? actions->pauseTitle : LessonCommandActions::noWindowPauseTitle());
    pause_->setEnabled(actions && actions->canPauseOrResume);
    transcript_->setEnabled(actions.has_value());
    vocabulary_->setEnabled(actions.has_value());
}

} // namespace pelmor
