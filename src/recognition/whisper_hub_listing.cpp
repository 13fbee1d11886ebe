// The hub's folder listing, read apart from the transfers so that it can be checked on its own (it is
// outside data).
#include "recognition/whisper_hub.h"

#include "records/error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace pelmor {

namespace {

// The raw digest of `bytes` bytes that a lower- or upper-case hex string stands for; empty otherwise.
QByteArray digest(const QJsonValue& value, int bytes) {
    const QByteArray hex = value.toString().toLatin1().toLower();
    const QByteArray raw = QByteArray::fromHex(hex); // skips what is not a hex digit: compare the round trip
    return raw.size() == bytes && raw.toHex() == hex ? raw : QByteArray();
}

} // namespace

bool WhisperHubClient::isSafeRelativePath(const QString& path) {
    if (path.isEmpty() || path.contains(QLatin1Char('\\')) || path.contains(QChar(0))) return false;
    for (const QString& part : path.split(QLatin1Char('/')))
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) return false;
    return true;
}

std::vector<WhisperHubClient::File> WhisperHubClient::listingFiles(const QByteArray& page, const QString& folder,
                                                                   const QString& what) {
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(page, &parseError);
    if (!doc.isArray()) throw Error(QStringLiteral("WhisperHub"), 1, QStringLiteral("%1 读不懂").arg(what));
    std::vector<File> files;
    for (const QJsonValue& value : doc.array()) {
        const QJsonObject entry = value.toObject();
        if (entry.value(QStringLiteral("type")).toString() != QLatin1String("file")) continue;
        const QString path = entry.value(QStringLiteral("path")).toString();
        if (!isSafeRelativePath(path) || (!folder.isEmpty() && !path.startsWith(folder + QLatin1Char('/'))))
            throw Error(QStringLiteral("WhisperHub"), 1, QStringLiteral("%1 含有不安全的路径：%2").arg(what, path));
        File file;
        file.path = path;
        QJsonValue size = entry.value(QStringLiteral("lfs")).toObject().value(QStringLiteral("size"));
        if (!size.isDouble()) size = entry.value(QStringLiteral("size"));
        if (size.isDouble() && size.toDouble() >= 0 && size.toDouble() < 9.0e15) file.size = qint64(size.toDouble());
        // An LFS entry's "oid" names the pointer file, not the content: only "lfs.oid" counts for it.
        const QJsonValue lfs = entry.value(QStringLiteral("lfs"));
        if (lfs.isObject()) file.sha256 = digest(lfs.toObject().value(QStringLiteral("oid")), 32);
        else file.gitBlobSha1 = digest(entry.value(QStringLiteral("oid")), 20);
        files.push_back(std::move(file));
    }
    return files;
}

} // namespace pelmor
