// Test program of the application shell: a private home and an offscreen Qt application.
#include "test_support.h"

#include <QApplication>

int main(int argc, char** argv) {
    // A desktop's screen: the offscreen platform's own (800 × 600) is smaller than the main window's
    // smallest size, so every window would be fitted to it.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" SHELL_TEST_SCREEN);
    // The offscreen platform warns about every window it sizes.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (text.contains(QLatin1String("propagateSizeHints"))) return;
        qt_message_output(type, context, text);
    });
    return testsupport::runAllTests(argc, argv, [](int& c, char** v) {
        auto app = std::make_unique<QApplication>(c, v);
        QCoreApplication::setOrganizationName(QStringLiteral("PelmorShellTests"));
        QCoreApplication::setApplicationName(QStringLiteral("shell_tests"));
        return app;
    });
}
