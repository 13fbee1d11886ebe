#include "keychain.h"

#include "records/file_io.h"
#include "records/ids.h"
#include "records/text.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// libsecret's headers use C names that clash with Qt's keyword macros only when those are on;
// QT_NO_KEYWORDS is set project-wide, so the plain includes are safe.
#include <libsecret/secret.h>

namespace pelmor::Keychain {

using fileio::errnoText;
using fileio::nativePath;

QString fileFor(const QString& home, const QString& xdgDataHome) {
    // A relative XDG_DATA_HOME is invalid and must be ignored.
    const QString base = !xdgDataHome.isEmpty() && QDir::isAbsolutePath(xdgDataHome)
                             ? xdgDataHome
                             : home + QStringLiteral("/.local/share");
    return QDir::cleanPath(base + QStringLiteral("/Pelmora/anthropic-api-key"));
}

const QString& file() {
    static const QString path = fileFor(QDir::homePath(), qEnvironmentVariable("XDG_DATA_HOME"));
    return path;
}

namespace {

// The whole file as strict UTF-8; nothing on any read error or invalid byte sequence.
std::optional<QString> readKeyFile(const QString& path) {
    const fileio::ReadResult read = fileio::readAll(path);
    if (read.error) return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(read.bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

void syncFolder(const QString& folder) {
    const int fd = ::open(nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fileio::syncFd(fd); // best effort: the rename has already happened
    ::close(fd);
}

Error posixError(int err) { return Error::posix(err > 0 ? err : EIO, errnoText(err > 0 ? err : EIO)); }

} // namespace

QString load(const QString& path, const std::function<QString()>& legacy) {
    if (auto text = readKeyFile(path)) return trimWhitespace(*text);
    const QString old = legacy ? trimWhitespace(legacy()) : QString();
    if (!old.isEmpty()) save(old, path); // a failed move is tried again at the next load
    return old;
}

QString load() { return load(file(), [] { return loadLegacy(); }); }

SaveResult save(const QString& key, const QString& path) {
    const QString trimmed = trimWhitespace(key);
    const QString folder = QFileInfo(path).path();

    if (trimmed.isEmpty()) {
        if (::unlink(nativePath(path).constData()) != 0) {
            const int err = errno;
            if (err != ENOENT) return {posixError(err)};
            return {};
        }
        syncFolder(folder);
        return {};
    }

    try {
        fileio::makeDirectories(folder);
    } catch (const Error& e) {
        return {e};
    }

    const QByteArray temp = nativePath(folder + QStringLiteral("/.key-") + uuidText(newUuid()));
    int fd;
    do {
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Not created by us, so there is nothing of ours to remove.
        const int err = errno;
        return {Error(QString(fileWriteDomain), fileWriteUnknown,
                      QStringLiteral("文件无法保存（") + errnoText(err) + QStringLiteral("）"))};
    }

    fileio::FileHandle handle(fd);
    int err = 0;
    if (::fchmod(fd, 0600) != 0) err = errno; // exactly 0600, whatever the umask
    if (!err) err = fileio::writeAll(fd, trimmed.toUtf8());
    if (!err) err = fileio::syncFd(fd);
    if (!err && ::close(handle.release()) != 0 && errno != EINTR) err = errno;
    if (!err && ::rename(temp.constData(), nativePath(path).constData()) != 0) err = errno ? errno : EIO;
    if (err) {
        handle.reset();
        ::unlink(temp.constData());
        return {posixError(err)};
    }
    syncFolder(folder);
    return {};
}

bool sessionBusAvailable() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
    // GDBus also finds the bus at $XDG_RUNTIME_DIR/bus; anything else would mean auto-launching one.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty()) return false;
    struct stat st {};
    return ::stat(nativePath(runtime + QStringLiteral("/bus")).constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

namespace {

// State of one keyring lookup. Shared with the callbacks still in flight, so that a lookup that
// timed out returns at once while a late callback finds its state intact.
struct Lookup {
    GMainLoop* loop = nullptr;
    GCancellable* cancel = nullptr;
    SecretSchema schema{};
    GHashTable* attributes = nullptr;
    QByteArray secret;

    Lookup() {
        schema.name = "org.freedesktop.Secret.Generic";
        schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("Pelmora"));
        g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>("anthropic-api-key"));
    }
    ~Lookup() {
        secret.fill('\0');
        g_hash_table_unref(attributes);
        g_object_unref(cancel);
        g_main_loop_unref(loop);
    }
};
using LookupRef = std::shared_ptr<Lookup>;

void searched(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<LookupRef> ref(static_cast<LookupRef*>(data));
    Lookup& lookup = **ref;
    GError* error = nullptr;
    GList* items = secret_service_search_finish(SECRET_SERVICE(source), result, &error);
    if (error) g_error_free(error);
    if (items) {
        if (SecretValue* value = secret_item_get_secret(SECRET_ITEM(items->data))) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            if (bytes) lookup.secret = QByteArray(bytes, qsizetype(length));
            secret_value_unref(value);
        }
        g_list_free_full(items, g_object_unref);
    }
    g_object_unref(source);
    g_main_loop_quit(lookup.loop);
}

void opened(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<LookupRef> ref(static_cast<LookupRef*>(data));
    Lookup& lookup = **ref;
    GError* error = nullptr;
    SecretService* service = secret_service_open_finish(result, &error);
    if (error) g_error_free(error);
    if (!service || g_cancellable_is_cancelled(lookup.cancel)) {
        if (service) g_object_unref(service);
        g_main_loop_quit(lookup.loop);
        return;
    }
    // A vanishing bus must not end the application.
    g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), FALSE);
    // Unlocked items only: unlocking could ask the user for a password.
    secret_service_search(service, &lookup.schema, lookup.attributes, SECRET_SEARCH_LOAD_SECRETS, lookup.cancel,
                          searched, new LookupRef(*ref));
}

gboolean timedOut(gpointer data) {
    Lookup& lookup = *static_cast<Lookup*>(data);
    g_cancellable_cancel(lookup.cancel);
    g_main_loop_quit(lookup.loop);
    return G_SOURCE_REMOVE;
}

} // namespace

QString loadLegacy(int timeoutMs) {
    if (!sessionBusAvailable()) return {};

    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    auto lookup = std::make_shared<Lookup>();
    lookup->loop = g_main_loop_new(context, FALSE);
    lookup->cancel = g_cancellable_new();

    GSource* timer = g_timeout_source_new(guint(std::max(timeoutMs, 1)));
    g_source_set_callback(timer, timedOut, lookup.get(), nullptr);
    g_source_attach(timer, context);

    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, lookup->cancel, opened,
                        new LookupRef(lookup));
    g_main_loop_run(lookup->loop);

    g_source_destroy(timer);
    g_source_unref(timer);
    g_cancellable_cancel(lookup->cancel);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);

    const QString text = QString::fromUtf8(lookup->secret); // invalid sequences become U+FFFD
    lookup->secret.fill('\0');
    return text;
}

} // namespace pelmor::Keychain
