// Test program of the main-window widgets: an offscreen Qt application in the private home of the
// test support (so the key file and settings of the user are never touched).
#include "main_thread_tasks.h"
#include "test_support.h"
#include "window/display_locale.h"

#include "app/windows/cjk_font.h"

#include <QApplication>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The offscreen platform warns about every window it sizes or raises.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (text.contains(QLatin1String("propagateSizeHints")) || text.contains(QLatin1String("does not support raise")))
            return;
        qt_message_output(type, context, text);
    });
    // As the program does: Qt's own views date in Chinese under the C locale.
    pelmor::useChineseDatesUnderTheCLocale();
    return testsupport::runAllTests(argc, argv, [](int& c, char** v) {
        auto app = std::make_unique<testsupport::TimedDeliveries<QApplication>>(c, v);
        // Chinese in the family the program picks at start, so that widths and contrast are measured
        // on the glyphs a user sees.
        pelmor::CjkFont::ensure();
        return app;
    });
}
