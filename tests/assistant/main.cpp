// Test program of the language-model organiser: a Qt application object for the network transport,
// a private settings folder that points the endpoint at the fake server.
#include "fake_claude.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("PelmorTests"));
    QCoreApplication::setApplicationName(QStringLiteral("assistant_tests"));
    ::testing::InitGoogleTest(&argc, argv);

    struct Server : ::testing::Environment {
        void SetUp() override {
            QSettings().setValue(QStringLiteral("claudeEndpoint"),
                                 QStringLiteral("http://127.0.0.1:%1").arg(pelmor::testing::fakeClaude().port()));
        }
    };
    ::testing::AddGlobalTestEnvironment(new Server);
    return RUN_ALL_TESTS();
}
