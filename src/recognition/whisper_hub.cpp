#include "recognition/whisper_hub.h"

#include "records/diag.h"
#include "records/error.h"
#include "records/net_policy.h"
#include "records/network_failure.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStorageInfo>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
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

// The most of an answer that is not taken (an error page, a 404 or 500) which is read: its status is the
// failure. Until the status is known, Qt holds at most half of it and reads at most one such piece ahead.
constexpr qint64 maxErrorAnswerBytes = 64 * 1024;
constexpr qint64 untakenAnswerBufferBytes = maxErrorAnswerBytes / 2;

struct Answer {
    int status = 0;
    QByteArray body;        // collected only when no sink was given
    QByteArray link;        // the "Link" header
    QByteArray contentRange;
};

// Bounds of an answer kept in memory: at most `maxBytes` of it (none when 0), done within `deadlineMs`
// (none when 0).
struct Bounds {
    qint64 maxBytes = 0;
    qint64 deadlineMs = 0;
};

// One GET on this thread's own event loop. The body of a 200 or 206 answer goes to `sink` as it arrives
// (or into Answer::body without a sink); a sink returning false ends the transfer with that failure.
// Throws Error for transport failures, HTTP errors, answers past `bounds` and cancellation. Redirects stay
// on the origin of `url` when `sameOrigin` is set.
Answer get(const QUrl& url, const QByteArray& range, const CancelToken& cancel,
           const std::function<bool(const Answer&, const QByteArray&)>& sink, const QString& what, bool sameOrigin,
           Bounds bounds = {}) {
    if (cancel.isCancelled()) throw hubError(QStringLiteral("下载已取消"));
    // First, so that a thread not started by Qt has its event dispatcher before the reply starts its timers
    // (the inactivity time-out, the deadline); without one they never run.
    QEventLoop loop;
    QNetworkAccessManager manager;
    manager.setTransferTimeout(WhisperHubClient::inactivityTimeoutMs);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    if (!range.isEmpty()) request.setRawHeader("Range", range);

    QNetworkReply* reply = manager.get(request);
    // Before anything else: Qt's network thread reads the answer without bound until it hears of a size.
    reply->setReadBufferSize(untakenAnswerBufferBytes);
    // No secret goes to the hub, so a file may come from another host (large files do), but never in clear
    // text from a host other than this machine.
    std::optional<QUrl> refusedRedirect;
    bool looped = false;
    NetPolicy::verifyRedirects(
        reply, sameOrigin,
        [&refusedRedirect, reply](const QUrl& to) {
            refusedRedirect = to;
            reply->abort();
        },
        [&looped] { looped = true; });
    Answer answer;
    bool accepted = false;
    bool cancelled = false;
    std::optional<QString> sinkFailure;
    // Only the body of a 200 or 206 is kept. Any other answer but a redirect ends as soon as its status is
    // in, its page unread: the status is the failure, and a server that sends one without end must not
    // hold the download. The body of a 3xx that is not followed is dropped up to the cap.
    qint64 dropped = 0;
    bool errorAnswerCut = false;
    const auto accept = [&] {
        if (accepted) return true;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (answer.status != 200 && answer.status != 206) return false;
        answer.link = reply->rawHeader("Link");
        answer.contentRange = reply->rawHeader("Content-Range");
        accepted = true;
        reply->setReadBufferSize(NetPolicy::answerReadBufferBytes);
        return true;
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        if (accepted || errorAnswerCut) return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status < 200 || status == 200 || status == 206 || (status >= 300 && status < 400)) return;
        errorAnswerCut = true;
        reply->abort();
    });
    bool tooLarge = false;
    bool timedOut = false;
    NetPolicy::readAnswer(
        reply, bounds.maxBytes,
        [&](const QByteArray& piece) {
            if (sinkFailure || errorAnswerCut) return;
            if (!accept()) {
                dropped += piece.size();
                if (dropped >= maxErrorAnswerBytes) {
                    errorAnswerCut = true;
                    reply->abort();
                }
                return;
            }
            if (!sink) {
                answer.body += piece;
                return;
            }
            try {
                if (!sink(answer, piece)) sinkFailure = QString();
            } catch (const Error& e) {
                sinkFailure = e.description();
            }
            if (sinkFailure) reply->abort();
        },
        [&tooLarge] { tooLarge = true; }, untakenAnswerBufferBytes);
    NetPolicy::setDeadline(reply, int(std::min<qint64>(bounds.deadlineMs, INT_MAX)), [&timedOut] { timedOut = true; });

    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    {
        // A cancel, from whichever thread, aborts the reply on this thread, the one it lives on. The handle
        // goes before the reply: a cancel after it posts nothing, one before it is dropped with the reply.
        const std::shared_ptr<void> wake = cancel.onCancel([reply, &cancelled] {
            QMetaObject::invokeMethod(
                reply,
                [reply, &cancelled] {
                    cancelled = true;
                    reply->abort();
                },
                Qt::QueuedConnection);
        });
        if (!reply->isFinished()) loop.exec();
    }

    // The status of an answer without a body.
    if (!sinkFailure && !cancelled && reply->error() == QNetworkReply::NoError) accept();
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
    const auto fail = [&](const NetworkFailure& failure) {
        diag("hub", what + QStringLiteral(": ") + failure.detail);
        return Error(hubDomain, 1, failure.said, failure.detail);
    };
    if (status == 416) {
        answer.status = 416;
        return answer;
    }
    // An error status says more than the length its answer announced.
    if (errorAnswerCut) {
        const QString cut = QStringLiteral("error answer cut after %1 bytes").arg(dropped);
        if (status < 400) throw hubError(QStringLiteral("服务器回答 HTTP %1（%2）").arg(status).arg(what));
        throw fail(NetworkFailure::describe(status >= 500 ? QNetworkReply::InternalServerError
                                                          : QNetworkReply::UnknownContentError,
                                            status, cut, url, QStringLiteral("模型服务器")));
    }
    if (tooLarge) throw fail(NetworkFailure::tooLarge(url, QStringLiteral("模型服务器"), bounds.maxBytes));
    if (looped)
        throw fail(NetworkFailure::describe(QNetworkReply::TooManyRedirectsError, 0, QString(), url, QStringLiteral("模型服务器")));
    if (timedOut)
        throw fail(NetworkFailure::describe(QNetworkReply::TimeoutError, 0, QStringLiteral("deadline passed"), url,
                                            QStringLiteral("模型服务器")));
    if (status >= 400 || error != QNetworkReply::NoError)
        throw fail(NetworkFailure::describe(error, status, errorText, url, QStringLiteral("模型服务器")));
    if (!accepted) throw hubError(QStringLiteral("服务器回答 HTTP %1（%2）").arg(status).arg(what));
    return answer;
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

QString sizeText(qint64 bytes) {
    return QStringLiteral("%1 MB").arg(double(bytes) / (1024 * 1024), 0, 'f', 1);
}

// Why `needed` more bytes will not fit beside `path`, if they will not.
std::optional<QString> diskProblem(const QString& path, qint64 needed) {
    const QStorageInfo disk(QFileInfo(path).absolutePath());
    if (!disk.isValid() || disk.bytesAvailable() < 0 || disk.bytesAvailable() >= needed) return std::nullopt;
    return QStringLiteral("磁盘空间不足：%1 还要 %2，磁盘只剩 %3")
        .arg(QFileInfo(path).fileName(), sizeText(needed), sizeText(disk.bytesAvailable()));
}

// Why a write to `path` failed, with `needed` bytes still to come. The file library says "Unknown error"
// for a full disk.
QString writeProblem(const QString& path, const QString& libraryText, qint64 needed) {
    const int cause = errno;
    if (cause == ENOSPC || cause == EDQUOT) return QStringLiteral("磁盘已满，%1 写不下去").arg(path);
    if (const std::optional<QString> full = diskProblem(path, needed)) return *full;
    return QStringLiteral("写不进 %1：%2").arg(path, libraryText);
}

void makeFolder(const QString& folder) {
    if (!QDir().mkpath(folder)) throw hubError(QStringLiteral("无法创建文件夹 %1").arg(folder));
}

} // namespace

WhisperHubClient::WhisperHubClient(QUrl endpoint, CancelToken cancel, int listingDeadlineMs)
    : endpoint_(std::move(endpoint)), cancel_(std::move(cancel)), listingDeadlineMs_(listingDeadlineMs) {}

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
    // Every file is checked against the listing: it comes from the hub itself, never from another address.
    Listing listing(url, folder, what);
    const QDeadlineTimer deadline(listingDeadlineMs_);
    qint64 budget = maxListingBytes;
    while (!listing.next().isEmpty()) {
        // At least a millisecond, so that a spent deadline still ends the request as a time-out.
        const Answer answer = get(listing.next(), {}, cancel_, {}, what, true,
                                  Bounds{std::max<qint64>(1, budget), std::max<qint64>(1, deadline.remainingTime())});
        budget -= answer.body.size();
        listing.add(answer.body, answer.link);
    }
    return listing.files();
}

void WhisperHubClient::fetch(const QString& repository, const File& file, const QString& destination,
                             const std::function<void(qint64)>& progress) const {
    requireSafeEndpoint();
    if (!file.size || (file.sha256.isEmpty() && file.gitBlobSha1.isEmpty()))
        throw hubError(QStringLiteral("文件列表没有给出 %1 的大小和校验值，不下载").arg(file.path));
    const QString partPath = destination + QStringLiteral(".part");
    const QUrl url = hubUrl(endpoint_, QStringLiteral("%1/resolve/main/%2").arg(repository, file.path));
    // A part is kept only for a later run to continue: after a broken connection or a cancel. Whatever
    // else ends the download removes it.
    const auto discard = [&](const QString& why) {
        QFile::remove(partPath);
        return hubError(why);
    };

    const qint64 size = *file.size;
    for (int attempt = 0; attempt < 2; ++attempt) {
        qint64 offset = QFileInfo(partPath).isFile() ? QFileInfo(partPath).size() : 0;
        if (offset > size) {
            QFile::remove(partPath);
            offset = 0;
        }
        if (const std::optional<QString> full = diskProblem(partPath, size - offset)) throw discard(*full);
        // Unbuffered: a write that fails says so at once, while errno still tells why.
        QFile out(partPath);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            throw hubError(QStringLiteral("写不进 %1：%2").arg(partPath, out.errorString()));

        // Hashed as it arrives; a part kept from an earlier run is read once first.
        ContentCheck check(file);
        if (offset > 0) check.addFile(partPath);
        bool started = false;
        bool unusable = false; // what came cannot be continued: the content, its place or its writing failed
        qint64 written = offset;
        const auto sink = [&](const Answer& answer, const QByteArray& chunk) {
            unusable = true;
            if (!started) {
                started = true;
                if (answer.status == 200 && offset > 0) {
                    // The server sent the whole file: start over.
                    if (!out.resize(0)) throw hubError(writeProblem(partPath, out.errorString(), size));
                    written = 0;
                    check.restart();
                } else if (answer.status == 206 &&
                           !answer.contentRange.startsWith(QByteArray("bytes " + QByteArray::number(offset) + "-"))) {
                    throw hubError(QStringLiteral("%1 续传位置不对").arg(file.path));
                }
            }
            if (chunk.size() > size - written)
                throw hubError(QStringLiteral("%1 比文件列表说的大（超过 %2 字节）").arg(file.path).arg(size));
            if (!chunk.isEmpty() && out.write(chunk) != chunk.size())
                throw hubError(writeProblem(partPath, out.errorString(), size - written));
            check.add(chunk);
            written += chunk.size();
            if (progress && !chunk.isEmpty()) progress(written);
            unusable = false;
            return true;
        };
        if (offset < size || size == 0) {
            const QByteArray range =
                offset > 0 ? QByteArray("bytes=" + QByteArray::number(offset) + "-") : QByteArray();
            Answer answer;
            try {
                answer = get(url, range, cancel_, sink, file.path, false);
            } catch (const Error& e) {
                if (unusable) throw discard(e.description());
                // Nothing came (a redirect loop, an error answer): an empty part has nothing to continue.
                if (written == 0) QFile::remove(partPath);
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
        out.close();
        if (written != size)
            throw hubError(QStringLiteral("%1 不完整（%2 / %3 字节）").arg(file.path).arg(written).arg(size));
        if (!check.matches())
            throw discard(QStringLiteral("%1 的内容与文件列表的 %2 不符，已丢弃").arg(file.path, check.hashName()));
        std::error_code ec;
        std::filesystem::rename(partPath.toStdString(), destination.toStdString(), ec);
        if (ec) throw discard(QStringLiteral("无法把 %1 改名：%2").arg(partPath, QString::fromStdString(ec.message())));
        return;
    }
    throw discard(QStringLiteral("%1 无法续传").arg(file.path));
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
    const WhisperHubClient client(request.endpoint.value_or(endpoint_), request.cancel);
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
    const WhisperHubClient client(endpoint_, request.cancel);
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
