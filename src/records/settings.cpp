#include "settings.h"

#include "numbers.h"

#include "diag.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>

#include <cmath>
#include <mutex>
#include <sys/stat.h>

namespace pelmor {

namespace {

// The process's launch arguments as overrides. Settings objects are made on worker threads too.
struct ProcessOverrides {
    std::mutex lock;
    QHash<QString, QString> values;
};

ProcessOverrides& processOverrides() {
    static ProcessOverrides overrides;
    return overrides;
}

// The values of a run whose settings file cannot be read safely: kept for the process, never written.
struct MemoryStore {
    std::mutex lock;
    QVariantMap values;
};

MemoryStore& memoryStore() {
    static MemoryStore store;
    return store;
}

// Why `path` is not a file QSettings may open: QSettings opens it blocking, so a FIFO would hold the
// start for ever, and a device or socket is no settings file either. Nothing for a missing file.
std::optional<QString> unusableSettingsFile(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
    if (S_ISREG(st.st_mode)) return std::nullopt;
    if (S_ISFIFO(st.st_mode)) return QStringLiteral("是一个 FIFO（命名管道）");
    if (S_ISDIR(st.st_mode)) return QStringLiteral("是一个文件夹");
    if (S_ISSOCK(st.st_mode)) return QStringLiteral("是一个套接字");
    return QStringLiteral("是一个设备");
}

// Whether the user's settings files (the application's and the organisation's beside it) may be read;
// checked once per process, and said once when they may not.
bool userSettingsUsable() {
    // Before the application has its name there is no settings file of its own to look at.
    const QString organization = QCoreApplication::organizationName();
    if (organization.isEmpty()) return true;
    static const bool usable = [&organization] {
        const QString application = QCoreApplication::applicationName();
        const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        const QString files[] = {base + u'/' + organization + u'/' + application + QStringLiteral(".conf"),
                                 base + u'/' + organization + QStringLiteral(".conf")};
        for (const QString& path : files) {
            if (const auto why = unusableSettingsFile(path)) {
                diag("settings", path + QStringLiteral(" 不是普通文件（") + *why +
                                     QStringLiteral("），没有读它：本次使用默认设置，改动只在本次有效，也不会写入它"));
                return false;
            }
        }
        return true;
    }();
    return usable;
}

} // namespace

// The same store as a plain QSettings, which some readers and tests use directly; none when the
// user's settings file is not a regular file (the values then live in memory for the run).
Settings::Settings() {
    if (userSettingsUsable()) settings_ = std::make_unique<QSettings>();
}

Settings::Settings(const QString& iniPath) {
    if (const auto why = unusableSettingsFile(iniPath))
        diag("settings", iniPath + QStringLiteral(" 不是普通文件（") + *why + QStringLiteral("），没有读它"));
    else
        settings_ = std::make_unique<QSettings>(iniPath, QSettings::IniFormat);
}

Settings::~Settings() = default;

QHash<QString, QString> Settings::parseLaunchArguments(const QStringList& arguments) {
    QHash<QString, QString> out;
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (arg.size() < 2 || arg[0] != QLatin1Char('-') || arg[1] == QLatin1Char('-')) continue;
        out.insert(arg.mid(1), arguments[i + 1]);
        ++i;
    }
    return out;
}

void Settings::setLaunchArguments(const QStringList& arguments) {
    const auto parsed = parseLaunchArguments(arguments);
    for (auto it = parsed.begin(); it != parsed.end(); ++it) overrides_.insert(it.key(), it.value());
}

void Settings::setProcessLaunchArguments(const QStringList& arguments) {
    const auto parsed = parseLaunchArguments(arguments);
    ProcessOverrides& process = processOverrides();
    std::lock_guard guard(process.lock);
    for (auto it = parsed.begin(); it != parsed.end(); ++it) process.values.insert(it.key(), it.value());
}

QVariant Settings::raw(const QString& key) const {
    if (auto it = overrides_.constFind(key); it != overrides_.constEnd()) return *it;
    {
        ProcessOverrides& process = processOverrides();
        std::lock_guard guard(process.lock);
        if (auto it = process.values.constFind(key); it != process.values.constEnd()) return *it;
    }
    if (settings_) return settings_->value(key);
    MemoryStore& memory = memoryStore();
    std::lock_guard guard(memory.lock);
    return memory.values.value(key);
}

bool Settings::contains(const QString& key) const {
    if (overrides_.contains(key)) return true;
    {
        ProcessOverrides& process = processOverrides();
        std::lock_guard guard(process.lock);
        if (process.values.contains(key)) return true;
    }
    if (settings_) return settings_->contains(key);
    MemoryStore& memory = memoryStore();
    std::lock_guard guard(memory.lock);
    return memory.values.contains(key);
}

namespace {

bool isNumeric(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
    case QMetaType::Double: case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

} // namespace

std::optional<QString> Settings::string(const QString& key) const {
    const QVariant v = raw(key);
    if (v.typeId() == QMetaType::QString) return v.toString();
    if (v.typeId() == QMetaType::Bool || isNumeric(v)) return v.toString();
    return std::nullopt;
}

QString Settings::string(const QString& key, const QString& fallback) const {
    return string(key).value_or(fallback);
}

bool Settings::boolean(const QString& key, bool fallback) const {
    const QVariant v = raw(key);
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    if (v.typeId() == QMetaType::QString) {
        const QString t = v.toString().trimmed().toLower();
        if (t == u"true" || t == u"yes" || t == u"1") return true;
        if (t == u"false" || t == u"no" || t == u"0") return false;
    }
    return fallback;
}

double Settings::number(const QString& key, double fallback) const {
    const QVariant v = raw(key);
    double d = 0;
    bool ok = false;
    if (isNumeric(v)) {
        d = v.toDouble();
        ok = true;
    } else if (v.typeId() == QMetaType::QString) {
        d = v.toString().trimmed().toDouble(&ok);
    }
    return ok && std::isfinite(d) ? d : fallback;
}

std::int64_t Settings::integer(const QString& key, std::int64_t fallback) const {
    const QVariant v = raw(key);
    switch (v.typeId()) {
    case QMetaType::Int: case QMetaType::LongLong:
        return v.toLongLong();
    case QMetaType::UInt: case QMetaType::ULongLong: {
        const qulonglong u = v.toULongLong();
        return u <= qulonglong(INT64_MAX) ? std::int64_t(u) : fallback;
    }
    case QMetaType::Double: case QMetaType::Float:
        return wholeToInt64(v.toDouble()).value_or(fallback);
    case QMetaType::QString: {
        const QString t = v.toString().trimmed();
        bool ok = false;
        const qlonglong i = t.toLongLong(&ok);
        if (ok) return i;
        const double d = t.toDouble(&ok);
        return ok ? wholeToInt64(d).value_or(fallback) : fallback;
    }
    default:
        return fallback;
    }
}

void Settings::dropOverride(const QString& key) {
    overrides_.remove(key);
    ProcessOverrides& process = processOverrides();
    std::lock_guard guard(process.lock);
    process.values.remove(key);
}

SettingsChanges& SettingsChanges::instance() {
    static SettingsChanges* changes = new SettingsChanges; // never destroyed: writers may run late
    return *changes;
}

void Settings::setValue(const QString& key, const QVariant& value) {
    dropOverride(key);
    if (settings_) {
        settings_->setValue(key, value);
    } else {
        MemoryStore& memory = memoryStore();
        std::lock_guard guard(memory.lock);
        memory.values.insert(key, value);
    }
    Q_EMIT SettingsChanges::instance().changed(key);
}

void Settings::remove(const QString& key) {
    dropOverride(key);
    if (settings_) {
        settings_->remove(key);
    } else {
        MemoryStore& memory = memoryStore();
        std::lock_guard guard(memory.lock);
        memory.values.remove(key);
    }
    Q_EMIT SettingsChanges::instance().changed(key);
}

void Settings::sync() {
    if (settings_) settings_->sync();
}

} // namespace pelmor
