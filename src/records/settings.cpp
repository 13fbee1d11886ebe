#include "settings.h"

#include "numbers.h"

#include "background.h"
#include "diag.h"
#include "file_io.h"
#include "serial_queue.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSettings>
#include <QStandardPaths>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <map>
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

// Values stored through a Settings object on their way to the disk, by file and key (none: removed), each
// with the number of the save that writes it. A save is written on a thread of its own: QSettings writes
// and synchronises the whole file on the thread that changed it (on that thread's next turn of its event
// loop, or when a QSettings of the file is made there), and holds the file's cache locked meanwhile, so
// that a window's thread that changed or only read a setting waited for the disk. Readers see a value
// here first; it leaves once the file's shared cache shows it.
struct PendingSaves {
    struct Value {
        std::optional<QVariant> value;
        quint64 save = 0;
    };
    std::mutex lock;
    std::map<QString, QHash<QString, Value>> files;
    quint64 saves = 0;
    SerialQueue* queue = nullptr;
};

PendingSaves& pendingSaves() {
    static PendingSaves* pending = [] {
        auto* p = new PendingSaves; // never destroyed: the queue's jobs may run as the program ends
        p->queue = new SerialQueue("pelmor.settings");
        drainWithApplication(*p->queue);
        // A program without an application object (a tool, a test) may end while a save runs: its saves
        // finish before Qt's own statics go, which the first settings object made before this and which
        // are therefore taken apart after this runs.
        std::atexit([] { pendingSaves().queue->sync([] {}); });
        return p;
    }();
    return *pending;
}

// What a save of `key` in `file` still on its way stores (an empty value for a removal); none when no
// save of it is.
std::optional<std::optional<QVariant>> pendingValue(const QString& file, const QString& key) {
    PendingSaves& pending = pendingSaves();
    std::lock_guard guard(pending.lock);
    if (auto f = pending.files.find(file); f != pending.files.end())
        if (auto k = f->second.constFind(key); k != f->second.constEnd()) return k->value;
    return std::nullopt;
}

// Writes one change into the settings file `file`: a copy of the file in its folder gets the change
// through QSettings (which writes and synchronises it), and replaces the file in one step, under the
// lock QSettings takes for its own writes. Throws the reason of a failure; the file is then as it was.
void writeChange(const QString& file, const QString& key, const std::optional<QVariant>& value, quint64 save) {
    // The folder of a file never written yet is made first, as QSettings makes it.
    if (!QDir().mkpath(QFileInfo(file).absolutePath())) throw QString(QStringLiteral("建不了文件夹 ") + QFileInfo(file).absolutePath());
    QLockFile lockFile(file + QStringLiteral(".lock"));
    if (!lockFile.lock()) throw QString(QStringLiteral("锁不住 ") + file + QStringLiteral(".lock"));
    const QString copy = file + QStringLiteral(".saving-%1-%2").arg(QCoreApplication::applicationPid()).arg(save);
    QFile::remove(copy);
    struct Leftover {
        const QString& path;
        ~Leftover() { QFile::remove(path); }
    } leftover{copy};
    if (QFileInfo::exists(file) && !QFile::copy(file, copy)) throw QString(QStringLiteral("读不了 ") + file);
    {
        QSettings changed(copy, QSettings::IniFormat);
        if (value)
            changed.setValue(key, *value);
        else
            changed.remove(key);
        changed.sync();
        if (changed.status() != QSettings::NoError)
            throw changed.status() == QSettings::FormatError ? QStringLiteral("格式不对") : QStringLiteral("写不进去");
    }
    if (std::rename(QFile::encodeName(copy).constData(), QFile::encodeName(file).constData()) != 0)
        throw QString::fromLocal8Bit(std::strerror(errno));
    if (const int fd = ::open(QFile::encodeName(QFileInfo(file).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        fileio::syncFd(fd);
        ::close(fd);
    }
}

// Whether the shared cache of `file` holds what the save wrote (a QSettings made of it reads the file
// again when it changed).
bool cacheShows(const QString& file, const QString& key, const std::optional<QVariant>& value) {
    QSettings now(file, QSettings::IniFormat);
    if (!value) return !now.contains(key);
    return now.contains(key) && now.value(key).toString() == value->toString();
}

void queueSave(const QString& file, const QString& key, std::optional<QVariant> value) {
    PendingSaves& pending = pendingSaves();
    quint64 save = 0;
    {
        std::lock_guard guard(pending.lock);
        save = ++pending.saves;
        pending.files[file].insert(key, {value, save});
    }
    pending.queue->async([file, key, value = std::move(value), save] {
        try {
            writeChange(file, key, value, save);
        } catch (const QString& why) {
            // Kept for this run: the value still reads as stored.
            diag("settings", file + QStringLiteral(" 写不进去（") + why + QStringLiteral("）：") + key +
                                 QStringLiteral(" 的新值只在本次有效"));
            return;
        }
        if (!cacheShows(file, key, value)) return; // still read from here
        PendingSaves& pending = pendingSaves();
        std::lock_guard guard(pending.lock);
        auto f = pending.files.find(file);
        if (f == pending.files.end()) return;
        if (auto k = f->second.find(key); k != f->second.end() && k->save == save) f->second.erase(k);
        if (f->second.isEmpty()) pending.files.erase(f);
    });
}

} // namespace

void Settings::awaitSaves() {
    pendingSaves().queue->sync([] {});
}

// The same store as a plain QSettings, which some readers and tests use directly; none when the
// user's settings file is not a regular file (the values then live in memory for the run).
Settings::Settings() {
    if (userSettingsUsable()) {
        settings_ = std::make_unique<QSettings>();
        file_ = settings_->fileName();
    }
}

Settings::Settings(const QString& iniPath) {
    if (const auto why = unusableSettingsFile(iniPath))
        diag("settings", iniPath + QStringLiteral(" 不是普通文件（") + *why + QStringLiteral("），没有读它"));
    else {
        settings_ = std::make_unique<QSettings>(iniPath, QSettings::IniFormat);
        file_ = settings_->fileName();
    }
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
    if (settings_) {
        if (auto saving = pendingValue(file_, key))
            return saving->value_or(QVariant());
        return settings_->value(key);
    }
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
    if (settings_) {
        if (auto saving = pendingValue(file_, key))
            return saving->has_value();
        return settings_->contains(key);
    }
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
        queueSave(file_, key, value);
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
        queueSave(file_, key, std::nullopt);
    } else {
        MemoryStore& memory = memoryStore();
        std::lock_guard guard(memory.lock);
        memory.values.remove(key);
    }
    Q_EMIT SettingsChanges::instance().changed(key);
}

void Settings::sync() {
    if (!settings_) return;
    awaitSaves();
    settings_->sync();
}

} // namespace pelmor
