// Test program of the app's windows: a QApplication on the offscreen platform, in the private home
// of the test support (so the key file and settings of the user are never touched).
#include "main_thread_tasks.h"
#include "test_support.h"

#include "app/windows/cjk_font.h"

#include <QApplication>

#include <cstring>

// A child process of the quit tests (quit_threads_test.cpp).
int quitChild(int argc, char** argv);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc >= 2 && std::strcmp(argv[1], "--quit-child") == 0) return quitChild(argc, argv);
    // The offscreen platform warns about every window it sizes or raises.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (text.contains(QLatin1String("propagateSizeHints")) || text.contains(QLatin1String("does not support raise")))
            return;
        qt_message_output(type, context, text);
    });
    return testsupport::runAllTests(argc, argv, [](int& c, char** v) {
        auto app = std::make_unique<testsupport::TimedDeliveries<QApplication>>(c, v);
        // Chinese in the family the program picks at start, as the windows show it.
        pelmor::CjkFont::ensure();
        return app;
    });
}
