#pragma once
// A scene on a temporary settings file and a hand-moved clock, with a count of its change signals.
#include "canvas/canvas_scene.h"
#include "records/settings.h"

#include "canvas_fixtures.h"
#include "manual_canvas_clock.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace pelmor::test {

class SceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        settings = std::make_unique<Settings>(dir.filePath(QStringLiteral("settings.ini")));
        clock = std::make_shared<ManualCanvasClock>();
        scene = makeScene();
    }

    std::unique_ptr<CanvasScene> makeScene() {
        auto s = std::make_unique<CanvasScene>(*settings, clock);
        QObject::connect(s.get(), &CanvasScene::willChange, [this] { ++changes; });
        return s;
    }

    // Changes counted since the last call.
    int takeChanges() { return std::exchange(changes, 0); }

    QTemporaryDir dir;
    std::unique_ptr<Settings> settings;
    std::shared_ptr<ManualCanvasClock> clock;
    std::unique_ptr<CanvasScene> scene;
    int changes = 0;
};

} // namespace pelmor::test
