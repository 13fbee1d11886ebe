#pragma once
// Types text into a widget one key event per character, as a keyboard or input method would; unlike
// QTest::keyClicks it takes any characters (Chinese included). A line feed is the Return key.
#include <QString>
#include <QTest>
#include <QWidget>

namespace typing {

inline void typeText(QWidget* widget, const QString& text) {
    for (const QChar c : text) {
        if (c == QLatin1Char('\n')) QTest::keyClick(widget, Qt::Key_Return);
        else QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

} // namespace typing
