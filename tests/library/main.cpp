// Test program of the library: an offscreen Qt application in a private home. Started with
// "--library-child <command> <root> …" it is instead one of the other processes of the
// cross-process tests (see library_child.h).
#include "library_child.h"
#include "test_support.h"

#include <QApplication>

#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], libtest::childFlag) == 0) return libtest::runChild(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The word lookup reads the small checked-in dictionary, so that its answers do not follow the
    // installed data's version (the installed data has tests of its own).
    qputenv("PELMOR_CEDICT", LIBRARY_TEST_DATA "/cedict-sample.js");
    qputenv("PELMOR_WORD_FREQUENCIES", LIBRARY_TEST_DATA "/word-frequencies.txt");
    // The offscreen platform warns about every window it sizes.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (text.contains(QLatin1String("propagateSizeHints"))) return;
        qt_message_output(type, context, text);
    });
    return testsupport::runAllTests(argc, argv, [](int& c, char** v) -> std::unique_ptr<QCoreApplication> {
        return std::make_unique<QApplication>(c, v);
    });
}
