#pragma once
// The real program as a student starts it, on a machine with no translation server or model hub to
// reach (both pointed at a closed local port), so that a measurement never waits on the network.
#include "app/main_window.h"
#include "app/pelmor_app.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

namespace framebench {

inline QStringList offlineArguments() {
    return {QStringLiteral("pelmor"), QStringLiteral("-translationEndpoint"), QStringLiteral("http://127.0.0.1:9"),
            QStringLiteral("-whisperHubEndpoint"), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("-preferWhisper"),
            QStringLiteral("false")};
}

// Opens the program's main window as at a start; null when it has not shown within 30 s.
inline pelmor::MainWindow* openMainWindow(pelmor::PelmorApp& app) {
    QApplication::setQuitOnLastWindowClosed(false);
    app.openMainWindow();
    QTimer::singleShot(0, &app, &pelmor::PelmorApp::launched);
    pelmor::MainWindow* window = nullptr;
    if (!QTest::qWaitFor([&] { return (window = app.mainWindows().value(0)) && window->isVisible(); }, 30000))
        return nullptr;
    return window;
}

} // namespace framebench
