// The hub's folder listing, read apart from the transfers so that it can be checked on its own (it is
// outside data).
#include "recognition/whisper_hub.h"

#include "records/error.h"
#include "records/net_policy.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace pelmor {

namespace {

// The raw digest of `bytes` bytes that a lower- or upper-case hex string stands for; empty otherwise.
QByteArray digest(const QJsonValue& value, int bytes) {
    const QByteArray hex = value.toString().toLatin1().toLower();
    const QByteArray raw = QByteArray::fromHex(hex); // skips what is not a hex digit: compare the round trip
    return raw.size() == bytes && raw.toHex() == hex ? raw : QByteArray();
}

Error listingError(const QString& text) {
    return Error(QStringLiteral("WhisperHub"), 1, text);
}

// The "next" address of a paged listing, from a header like `<https://…?cursor=x>; rel="next"`, resolved
// against the page's own address; empty when there is none.
QUrl nextPage(const QUrl& page, const QByteArray& link) {
    static const QRegularExpression next(QStringLiteral("<([^>]*)>\\s*;\\s*rel=\"?next\"?"));
    const auto m = next.match(QString::fromUtf8(link));
    return m.hasMatch() && !m.captured(1).isEmpty() ? page.resolved(QUrl(m.captured(1))) : QUrl();
}

// One spelling per address, so that a page named again in another form is still known.
QString pageKey(const QUrl& url) {
    return url.adjusted(QUrl::NormalizePathSegments | QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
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
    if (!doc.isArray()) throw listingError(QStringLiteral("%1 读不懂").arg(what));
    std::vector<File> files;
    for (const QJsonValue& value : doc.array()) {
        const QJsonObject entry = value.toObject();
        if (entry.value(QStringLiteral("type")).toString() != QLatin1String("file")) continue;
        const QString path = entry.value(QStringLiteral("path")).toString();
        if (!isSafeRelativePath(path) || (!folder.isEmpty() && !path.startsWith(folder + QLatin1Char('/'))))
            throw listingError(QStringLiteral("%1 含有不安全的路径：%2").arg(what, path));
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

WhisperHubClient::Listing::Listing(const QUrl& first, QString folder, QString what)
    : folder_(std::move(folder)), what_(std::move(what)), next_(first) {}

void WhisperHubClient::Listing::add(const QByteArray& page, const QByteArray& link) {
    const QUrl url = next_;
    read_.insert(pageKey(url));
    for (File& file : listingFiles(page, folder_, what_)) {
        const auto known = index_.constFind(file.path);
        if (known == index_.cend()) {
            index_.insert(file.path, files_.size());
            files_.push_back(std::move(file));
            continue;
        }
        // The same entry again is harmless; two different ones leave no way to tell which file is meant.
        const File& first = files_[*known];
        if (first.size != file.size || first.sha256 != file.sha256 || first.gitBlobSha1 != file.gitBlobSha1)
            throw listingError(QStringLiteral("%1 把 %2 列了两次，两次不一样").arg(what_, file.path));
    }
    next_ = nextPage(url, link);
    if (next_.isEmpty()) return;
    if (!NetPolicy::mayFollowRedirect(url, next_, true))
        throw listingError(QStringLiteral("%1 的下一页在 %2，不跟随")
                               .arg(what_, next_.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                                                          QUrl::RemoveFragment)
                                               .toString()));
    if (read_.contains(pageKey(next_)))
        throw listingError(QStringLiteral("%1 的下一页指回已经读过的页（服务器在兜圈子），已停止").arg(what_));
    if (read_.size() >= maxPages)
        throw listingError(QStringLiteral("%1 超过 %2 页，已停止").arg(what_).arg(maxPages));
}

} // namespace pelmor
