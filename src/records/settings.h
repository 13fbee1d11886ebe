#pragma once
// Typed reading of the application's user settings.
//
// Values come from QSettings; launch arguments of the form "-key value" override them for one run
// without being stored. The program's own launch arguments are taken once for the whole process
// (setProcessLaunchArguments), so every Settings object made anywhere sees them. Every getter takes
// the caller's default, which is used when the key is absent or its value does not read as the
// requested type.
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <optional>

class QSettings;

namespace pelmor {

// Announces every key stored or removed through any Settings object of the process, so that views
// bound to a setting follow it while they are open. Signals come on the writer's thread.
class SettingsChanges final : public QObject {
    Q_OBJECT
public:
    static SettingsChanges& instance();

Q_SIGNALS:
    void changed(const QString& key);
};

class Settings {
public:
    // The current user's settings of the application: the same store as a plain QSettings (the
    // application's organisation and name).
    Settings();
    // Settings kept in the INI file at `iniPath` (tests, portable setups).
    explicit Settings(const QString& iniPath);
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // Takes "-key value" pairs from the launch arguments as one-run overrides (later pairs win).
    void setLaunchArguments(const QStringList& arguments);
    // The same for every Settings object of the process, present and future; an object's own
    // overrides come first. Thread-safe.
    static void setProcessLaunchArguments(const QStringList& arguments);
    // The "-key value" pairs of an argument list; a trailing "-key" without a value is ignored.
    static QHash<QString, QString> parseLaunchArguments(const QStringList& arguments);

    // A string value; numbers and booleans read as their text; lists and absent keys give nothing.
    std::optional<QString> string(const QString& key) const;
    QString string(const QString& key, const QString& fallback) const;
    // A boolean: a stored bool, or the text true/false, yes/no, 1/0 in any letter case.
    bool boolean(const QString& key, bool fallback) const;
    // A finite number, stored as a number or as its text.
    double number(const QString& key, double fallback) const;
    // A whole number inside the 64-bit range, stored as a number or as its text.
    std::int64_t integer(const QString& key, std::int64_t fallback) const;

    bool contains(const QString& key) const;
    // Stores a value (and drops a one-run override of the same key, also the process's, so the new
    // value shows). Every Settings object of the process reads the new value at once; the file is
    // written on a thread of its own ("pelmor.settings"), never the caller's: a failure there goes to
    // standard error ("[settings]"), the value still read for the rest of the run.
    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);
    // Waits until every change made so far is written, then reads the file again.
    void sync();
    // Waits until every change made so far through any Settings object is written (or has failed).
    // Quitting waits for them too.
    static void awaitSaves();

private:
    // The override if there is one, else the stored value; an invalid variant when absent.
    QVariant raw(const QString& key) const;
    void dropOverride(const QString& key);

    std::unique_ptr<QSettings> settings_;
    QString file_; // settings_'s file
    QHash<QString, QString> overrides_;
};

} // namespace pelmor
