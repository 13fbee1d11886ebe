/*
 * Builds a fresh scene for each test and counts its willChange signals. Setup loads three cards,
 * sizes and fits the view, then zeroes the counter, so a test sees only the changes made after
 * setup.
 */
#pragma once
// A canvas scene over a temporary settings file, with a few laid-out cards, for the header pieces.
#include "canvas/canvas_scene.h"
#include "records/settings.h"

#include "canvas_fixtures.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace pelmor::screentest {

class ScreenSceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        settings = std::make_unique<Settings>(dir.filePath(QStringLiteral("settings.ini")));
        scene = std::make_unique<CanvasScene>(*settings);
        QObject::connect(scene.get(), &CanvasScene::willChange, [this] { ++changes; });
        for (int i = 0; i < 3; ++i)
            cards.push_back(test::card(i, i * 60.0, {test::point(QStringLiteral("要点"), QStringLiteral("point"))}));
        scene->update(test::canvasOf(cards), {});
        scene->updateSize(QSizeF(900, 600));
        scene->fitAll(false); // every card in view
        changes = 0;
    }

    // Reads and clears the count in one step, so each call reports only what came since the one
    // before.
    int takeChanges() { return std::exchange(changes, 0); }
    BoardRef ref(int i) const { return BoardRef{BoardRef::Kind::card, cards[std::size_t(i)].id}; }

    QTemporaryDir dir;
    // The scene is built on these settings, so they are declared before it and destroyed after it.
    std::unique_ptr<Settings> settings;
    std::unique_ptr<CanvasScene> scene;
    std::vector<NoteCard> cards;
    int changes = 0;
};

} // namespace pelmor::screentest
