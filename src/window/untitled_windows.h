#pragma once
// Titles each window of the program that is shown without a title of its own (a confirmation sheet, a
// message box) with the program's name. The window manager would otherwise show the application's
// internal name, which names the settings folder and cannot change, and which the user never sees
// anywhere else. Windows with a title keep it as it is.
#include <QObject>
#include <QString>

namespace pelmor {

class UntitledWindows : public QObject {
public:
    // The program's name as its windows and menus say it.
    static inline const QString programName = QStringLiteral("Quindora");

    // Installed on the application for the filter's life.
    explicit UntitledWindows(QObject* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace pelmor
