// Test program of the canvas screen: an offscreen Qt application in a private home.
#include "main_thread_tasks.h"
#include "test_support.h"

#include <QApplication>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The offscreen platform warns about every window it sizes.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (text.contains(QLatin1String("propagateSizeHints"))) return;
        qt_message_output(type, context, text);
    });
    return testsupport::runAllTests(argc, argv, [](int& c, char** v) -> std::unique_ptr<QCoreApplication> {
        return std::make_unique<testsupport::TimedDeliveries<QApplication>>(c, v);
    });
}
