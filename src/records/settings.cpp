#include "settings.h"

#include "numbers.h"

#include <QSettings>
#include <cmath>
#include <mutex>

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

} // namespace

// The same store as a plain QSettings, which some readers and tests use directly.
Settings::Settings() : settings_(std::make_unique<QSettings>()) {}

Settings::Settings(const QString& iniPath) : settings_(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)) {}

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
    return settings_->value(key);
}

bool Settings::contains(const QString& key) const {
    if (overrides_.contains(key)) return true;
    {
        ProcessOverrides& process = processOverrides();
        std::lock_guard guard(process.lock);
        if (process.values.contains(key)) return true;
    }
    return settings_->contains(key);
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
    settings_->setValue(key, value);
    Q_EMIT SettingsChanges::instance().changed(key);
}

void Settings::remove(const QString& key) {
    dropOverride(key);
    settings_->remove(key);
    Q_EMIT SettingsChanges::instance().changed(key);
}

void Settings::sync() { settings_->sync(); }

} // namespace pelmor
