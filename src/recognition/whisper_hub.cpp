#include "recognition/whisper_hub.h"

#include "records/diag.h"
#include "records/error.h"
#include "records/net_policy.h"
#include "records/network_failure.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <filesystem>
#include <system_error>

namespace pelmor {

namespace {

const QString hubDomain = QStringLiteral("WhisperHub");

Error hubError(const QString& text) {
    return Error(hubDomain, 1, text);
}

QUrl hubUrl(const QUrl& endpoint, const QString& path) {
    QUrl url = endpoint;
    QString prefix = endpoint.path();
    while (prefix.endsWith(QLatin1Char('/'))) prefix.chop(1);
    url.setPath(prefix + QLatin1Char('/') + path, QUrl::DecodedMode);
    url.setQuery(QString());
    return url;
}

// The scheme, host and port of an address, for messages (never its path, query or user).
QString originOf(const QUrl& url) {
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

struct Answer {
    int status = 0;
    QByteArray body;        // collected only when no sink was given
    QByteArray link;        // the "Link" header
    QByteArray contentRange;
};

// One GET on this thread's own event loop. The body of a 200 or 206 answer goes to `sink` as it arrives
// (or into Answer::body without a sink); a sink returning false ends the transfer with that failure.
// Throws Error for transport failures, HTTP errors and cancellation. Redirects stay on the origin of `url`
// when `sameOrigin` is set.
Answer get(const QUrl& url, const QByteArray& range, const std::function<bool()>& isCancelled,
           const std::function<bool(const Answer&, const QByteArray&)>& sink, const QString& what, bool sameOrigin) {
    QNetworkAccessManager manager;
    manager.setTransferTimeout(WhisperHubClient::inactivityTimeoutMs);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    if (!range.isEmpty()) request.setRawHeader("Range", range);

    QNetworkReply* reply = manager.get(request);
    // No secret goes to the hub, so a file may come from another host (large files do), but never in clear
    // text from a host other than this machine.
    std::optional<QUrl> refusedRedirect;
    NetPolicy::verifyRedirects(reply, sameOrigin, [&refusedRedirect, reply](const QUrl& to) {
        refusedRedirect = to;
        reply->abort();
    });
    Answer answer;
    bool accepted = false;
    bool cancelled = false;
    std::optional<QString> sinkFailure;

    const auto take = [&] {
        if (!accepted) {
            answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (answer.status != 200 && answer.status != 206) return;
            answer.link = reply->rawHeader("Link");
            answer.contentRange = reply->rawHeader("Content-Range");
            accepted = true;
        }
        const QByteArray chunk = reply->readAll();
        if (sinkFailure) return;
        if (!sink) {
            answer.body += chunk;
        } else if (!sink(answer, chunk)) {
            sinkFailure = QString();
            reply->abort();
        }
    };
    QEventLoop loop;
    QTimer poll;
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        try {
            take();
        } catch (const Error& e) {
            sinkFailure = e.description();
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (isCancelled && isCancelled()) {
            cancelled = true;
            reply->abort();
        }
    });
    poll.start(100);
    if (!reply->isFinished()) loop.exec();
    poll.stop();

    if (!sinkFailure && !cancelled && reply->error() == QNetworkReply::NoError) {
        try {
            take(); // the last bytes, and the status of an answer without a body
        } catch (const Error& e) {
            sinkFailure = e.description();
        }
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    const QString errorText = reply->errorString();
    delete reply;

    if (cancelled) throw hubError(QStringLiteral("下载已取消"));
    if (refusedRedirect) {
        const QString problem = NetPolicy::endpointProblem(*refusedRedirect);
        throw hubError(QStringLiteral("%1：服务器转到 %2，不跟随（%3）")
                           .arg(what, originOf(*refusedRedirect), problem.isEmpty() ? QStringLiteral("不是模型库本身") : problem));
    }
    if (sinkFailure) throw hubError(sinkFailure->isEmpty() ? what : *sinkFailure);
    if (status == 416) {
        answer.status = 416;
        return answer;
    }
    if (status >= 400 || error != QNetworkReply::NoError) {
        const NetworkFailure failure = NetworkFailure::describe(error, status, errorText, url, QStringLiteral("模型服务器"));
        diag("hub", what + QStringLiteral(": ") + failure.detail);
        throw Error(hubDomain, 1, failure.text, failure.detail);
    }
    if (!accepted) throw hubError(QStringLiteral("服务器回答 HTTP %1（%2）").arg(status).arg(what));
    return answer;
}

// The "next" address of a paged listing, from a header like `<https://…?cursor=x>; rel="next"`, resolved
// against the page's own address; empty when there is none.
QUrl nextPage(const QUrl& page, const QByteArray& link) {
    static const QRegularExpression next(QStringLiteral("<([^>]*)>\\s*;\\s*rel=\"?next\"?"));
    const auto m = next.match(QString::fromUtf8(link));
    return m.hasMatch() && !m.captured(1).isEmpty() ? page.resolved(QUrl(m.captured(1))) : QUrl();
}

// The check of one file's content against its listing, fed as the bytes arrive.
class ContentCheck {
public:
    explicit ContentCheck(const WhisperHubClient::File& file)
        : file_(file), hash_(file.sha256.isEmpty() ? QCryptographicHash::Sha1 : QCryptographicHash::Sha256) {
        restart();
    }
    void restart() {
        hash_.reset();
        if (file_.sha256.isEmpty()) hash_.addData(QByteArray("blob " + QByteArray::number(*file_.size) + '\0'));
    }
    void add(QByteArrayView bytes) { hash_.addData(bytes); }
    // Adds what the file at `path` holds, read in pieces.
    void addFile(const QString& path) {
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly) || !hash_.addData(&in))
            throw hubError(QStringLiteral("读不了 %1：%2").arg(path, in.errorString()));
    }
    bool matches() const { return hash_.result() == (file_.sha256.isEmpty() ? file_.gitBlobSha1 : file_.sha256); }
    QString hashName() const { return file_.sha256.isEmpty() ? QStringLiteral("git SHA-1") : QStringLiteral("SHA-256"); }

private:
    const WhisperHubClient::File& file_;
    QCryptographicHash hash_;
};

void makeFolder(const QString& folder) {
    if (!QDir().mkpath(folder)) throw hubError(QStringLiteral("无法创建文件夹 %1").arg(folder));
}

} // namespace

WhisperHubClient::WhisperHubClient(QUrl endpoint, std::function<bool()> isCancelled)
    : endpoint_(std::move(endpoint)), isCancelled_(std::move(isCancelled)) {}

void WhisperHubClient::requireSafeEndpoint() const {
    const QString problem = NetPolicy::endpointProblem(endpoint_);
    if (!problem.isEmpty())
        throw hubError(QStringLiteral("模型下载地址 %1 不可用：%2").arg(endpoint_.toString(QUrl::RemoveUserInfo), problem));
}

std::vector<WhisperHubClient::File> WhisperHubClient::listFolder(const QString& repository,
                                                                 const QString& folder) const {
    requireSafeEndpoint();
    // An empty folder lists the repository's top level.
    QUrl url = folder.isEmpty() ? hubUrl(endpoint_, QStringLiteral("api/models/%1/tree/main").arg(repository))
                                : hubUrl(endpoint_, QStringLiteral("api/models/%1/tree/main/%2").arg(repository, folder));
    if (!folder.isEmpty()) url.setQuery(QStringLiteral("recursive=true"));
    const QString what = folder.isEmpty() ? QStringLiteral("%1 的文件列表").arg(repository)
                                          : QStringLiteral("%1 的文件列表").arg(folder);
    std::vector<File> files;
    // Every file is checked against the listing: it comes from the hub itself, never from another address.
    for (int page = 0; url.isValid() && page < 1000; ++page) {
        const Answer answer = get(url, {}, isCancelled_, {}, what, true);
        for (File& file : listingFiles(answer.body, folder, what)) files.push_back(std::move(file));
        const QUrl next = nextPage(url, answer.link);
        if (!next.isEmpty() && !NetPolicy::mayFollowRedirect(url, next, true))
            throw hubError(QStringLiteral("%1 的下一页在 %2，不跟随").arg(what, originOf(next)));
        url = next;
    }
    return files;
}

void WhisperHubClient::fetch(const QString& repository, const File& file, const QString& destination,
                             const std::function<void(qint64)>& progress) const {
    requireSafeEndpoint();
    if (!file.size || (file.sha256.isEmpty() && file.gitBlobSha1.isEmpty()))
        throw hubError(QStringLiteral("文件列表没有给出 %1 的大小和校验值，不下载").arg(file.path));
    const QString partPath = destination + QStringLiteral(".part");
    const QUrl url = hubUrl(endpoint_, QStringLiteral("%1/resolve/main/%2").arg(repository, file.path));

    const qint64 size = *file.size;
    for (int attempt = 0; attempt < 2; ++attempt) {
        qint64 offset = QFileInfo(partPath).isFile() ? QFileInfo(partPath).size() : 0;
        if (offset > size) {
            QFile::remove(partPath);
            offset = 0;
        }
        QFile out(partPath);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Append))
            throw hubError(QStringLiteral("写不进 %1：%2").arg(partPath, out.errorString()));
        // Content that cannot be the listed file is thrown away, never continued by a later run.
        const auto discard = [&](const QString& why) {
            out.close();
            QFile::remove(partPath);
            return hubError(why);
        };

        // Hashed as it arrives; a part kept from an earlier run is read once first.
        ContentCheck check(file);
        if (offset > 0) check.addFile(partPath);
        bool started = false;
        bool oversized = false;
        qint64 written = offset;
        const auto sink = [&](const Answer& answer, const QByteArray& chunk) {
            if (!started) {
                started = true;
                if (answer.status == 200 && offset > 0) {
                    // The server sent the whole file: start over.
                    if (!out.resize(0)) throw hubError(QStringLiteral("写不进 %1").arg(partPath));
                    written = 0;
                    check.restart();
                } else if (answer.status == 206 &&
                           !answer.contentRange.startsWith(QByteArray("bytes " + QByteArray::number(offset) + "-"))) {
                    throw hubError(QStringLiteral("%1 续传位置不对").arg(file.path));
                }
            }
            if (chunk.isEmpty()) return true;
            if (chunk.size() > size - written) {
                oversized = true;
                throw hubError(QStringLiteral("%1 比文件列表说的大（超过 %2 字节）").arg(file.path).arg(size));
            }
            if (out.write(chunk) != chunk.size())
                throw hubError(QStringLiteral("写不进 %1：%2").arg(partPath, out.errorString()));
            check.add(chunk);
            written += chunk.size();
            if (progress) progress(written);
            return true;
        };
        if (offset < size || size == 0) {
            const QByteArray range =
                offset > 0 ? QByteArray("bytes=" + QByteArray::number(offset) + "-") : QByteArray();
            Answer answer;
            try {
                answer = get(url, range, isCancelled_, sink, file.path, false);
            } catch (const Error& e) {
                if (oversized) throw discard(e.description());
                throw;
            }
            if (answer.status == 416) {
                // The stored part does not fit the file on the hub any more.
                out.close();
                QFile::remove(partPath);
                continue;
            }
            if (!started) sink(answer, {});
        }
        if (!out.flush()) throw hubError(QStringLiteral("写不进 %1：%2").arg(partPath, out.errorString()));
        out.close();
        if (written != size)
            throw hubError(QStringLiteral("%1 不完整（%2 / %3 字节）").arg(file.path).arg(written).arg(size));
        if (!check.matches())
            throw discard(QStringLiteral("%1 的内容与文件列表的 %2 不符，已丢弃").arg(file.path, check.hashName()));
        std::error_code ec;
        std::filesystem::rename(partPath.toStdString(), destination.toStdString(), ec);
        if (ec) throw hubError(QStringLiteral("无法把 %1 改名：%2").arg(partPath, QString::fromStdString(ec.message())));
        return;
    }
    throw hubError(QStringLiteral("%1 无法续传").arg(file.path));
}

const QString HubWhisperRuntime::noInferenceEngine = QStringLiteral("本机没有 Whisper 推理引擎");

HubWhisperRuntime::HubWhisperRuntime(QUrl endpoint, PipelineFactory engine)
    : endpoint_(std::move(endpoint)), engine_(std::move(engine)) {}

std::optional<QString> HubWhisperRuntime::missingInferenceEngine() const {
    if (engine_) return std::nullopt;
    return noInferenceEngine;
}

namespace {

// The listed files with these names (at the repository's top level), in the order of `names`.
std::vector<WhisperHubClient::File> pick(const std::vector<WhisperHubClient::File>& listed, const QStringList& names) {
    std::vector<WhisperHubClient::File> out;
    for (const QString& name : names)
        for (const auto& file : listed)
            if (file.path == name) out.push_back(file);
    return out;
}

// Fetches `files` of `repository` into <base>/models/<repository>/, skipping those already complete,
// with progress by bytes when every size is known, otherwise by files.
void fetchFiles(const WhisperHubClient& client, const WhisperModelLayout& layout,
                const std::vector<WhisperHubClient::File>& files, const WhisperProgressCallback& progress) {
    bool bySize = true;
    qint64 total = 0;
    for (const auto& f : files) {
        if (!f.size) bySize = false;
        else total += *f.size;
    }
    if (total <= 0) bySize = false;
    qint64 doneBytes = 0;
    const auto report = [&](size_t index, qint64 bytesOfFile, std::optional<qint64> sizeOfFile) {
        if (!progress || files.empty()) return;
        double fraction;
        if (bySize) {
            fraction = double(doneBytes + bytesOfFile) / double(total);
        } else {
            const double part = sizeOfFile && *sizeOfFile > 0 ? double(bytesOfFile) / double(*sizeOfFile) : 0.0;
            fraction = (double(index) + std::min(part, 1.0)) / double(files.size());
        }
        progress({std::clamp(fraction, 0.0, 1.0)});
    };
    const QString repoFolder = layout.variantFolder();
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& file = files[i];
        const QString destination = repoFolder + QLatin1Char('/') + file.path;
        const QFileInfo present(destination);
        const bool have = present.isFile() && (!file.size || present.size() == *file.size);
        if (!have) {
            makeFolder(present.absolutePath());
            client.fetch(layout.repository, file, destination, [&](qint64 bytes) { report(i, bytes, file.size); });
        }
        if (file.size) doneBytes += *file.size;
        report(i + 1, 0, std::nullopt);
    }
}

} // namespace

void HubWhisperRuntime::downloadVariant(const WhisperVariantDownload& request, const WhisperProgressCallback& progress) {
    const WhisperModelLayout layout{request.downloadBase, request.repository};
    if (!layout.hasValidRepository()) throw hubError(QStringLiteral("模型仓库设置无效：%1").arg(request.repository));
    const WhisperHubClient client(request.endpoint.value_or(endpoint_), request.isCancelled);
    // Only the files this engine reads: the repositories also hold other frameworks' copies of the weights.
    const auto listed = client.listFolder(request.repository, QString());
    const auto files = pick(listed, WhisperModel::modelFiles);
    if (files.empty()) throw hubError(QStringLiteral("模型仓库 %1 里没有模型文件").arg(request.repository));
    fetchFiles(client, layout, files, progress);
}

void HubWhisperRuntime::fetchTokenizer(const WhisperTokenizerFetch& request) {
    const WhisperModelLayout layout{request.tokenizerFolder, request.modelKind};
    if (!layout.hasValidRepository()) throw hubError(QStringLiteral("模型仓库设置无效：%1").arg(request.modelKind));
    if (layout.hasTokenizer()) return;
    const WhisperHubClient client(endpoint_, request.isCancelled);
    const auto listed = client.listFolder(layout.repository, QString());
    auto files = pick(listed, WhisperModel::tokenizerFiles);
    if (files.size() != size_t(WhisperModel::tokenizerFiles.size()))
        files = pick(listed, {WhisperModel::tokenizerAlternative});
    if (files.empty()) throw hubError(QStringLiteral("模型仓库 %1 里没有分词器").arg(layout.repository));
    for (const auto& extra : pick(listed, WhisperModel::optionalFiles)) files.push_back(extra);
    fetchFiles(client, layout, files, {});
}

std::shared_ptr<WhisperPipeline> HubWhisperRuntime::createPipeline(const WhisperPipelineConfig& config) {
    if (!engine_) throw Error(hubDomain, 2, noInferenceEngine);
    return engine_(config);
}

} // namespace pelmor
