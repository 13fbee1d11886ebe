#include "recognition/whisper_hub.h"

#include "records/diag.h"
#include "records/error.h"
#include "records/network_failure.h"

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

struct Answer {
    int status = 0;
    QByteArray body;        // collected only when no sink was given
    QByteArray link;        // the "Link" header
    QByteArray contentRange;
};

// One GET on this thread's own event loop. The body of a 200 or 206 answer goes to `sink` as it arrives
// (or into Answer::body without a sink); a sink returning false ends the transfer with that failure.
// Throws Error for transport failures, HTTP errors and cancellation.
Answer get(const QUrl& url, const QByteArray& range, const std::function<bool()>& isCancelled,
           const std::function<bool(const Answer&, const QByteArray&)>& sink, const QString& what) {
    QNetworkAccessManager manager;
    manager.setTransferTimeout(WhisperHubClient::inactivityTimeoutMs);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    if (!range.isEmpty()) request.setRawHeader("Range", range);

    QNetworkReply* reply = manager.get(request);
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

// The "next" address of a paged listing, from a header like `<https://…?cursor=x>; rel="next"`.
QUrl nextPage(const QByteArray& link) {
    static const QRegularExpression next(QStringLiteral("<([^>]*)>\\s*;\\s*rel=\"?next\"?"));
    const auto m = next.match(QString::fromUtf8(link));
    return m.hasMatch() ? QUrl(m.captured(1)) : QUrl();
}

void makeFolder(const QString& folder) {
    if (!QDir().mkpath(folder)) throw hubError(QStringLiteral("无法创建文件夹 %1").arg(folder));
}

} // namespace

WhisperHubClient::WhisperHubClient(QUrl endpoint, std::function<bool()> isCancelled)
    : endpoint_(std::move(endpoint)), isCancelled_(std::move(isCancelled)) {}

std::vector<WhisperHubClient::File> WhisperHubClient::listFolder(const QString& repository,
                                                                 const QString& folder) const {
    // An empty folder lists the repository's top level.
    QUrl url = folder.isEmpty() ? hubUrl(endpoint_, QStringLiteral("api/models/%1/tree/main").arg(repository))
                                : hubUrl(endpoint_, QStringLiteral("api/models/%1/tree/main/%2").arg(repository, folder));
    if (!folder.isEmpty()) url.setQuery(QStringLiteral("recursive=true"));
    const QString what = folder.isEmpty() ? QStringLiteral("%1 的文件列表").arg(repository)
                                          : QStringLiteral("%1 的文件列表").arg(folder);
    std::vector<File> files;
    for (int page = 0; url.isValid() && page < 1000; ++page) {
        const Answer answer = get(url, {}, isCancelled_, {}, what);
        for (File& file : listingFiles(answer.body, folder, what)) files.push_back(std::move(file));
        url = nextPage(answer.link);
    }
    return files;
}

void WhisperHubClient::fetch(const QString& repository, const File& file, const QString& destination,
                             const std::function<void(qint64)>& progress) const {
    const QString partPath = destination + QStringLiteral(".part");
    const QUrl url = hubUrl(endpoint_, QStringLiteral("%1/resolve/main/%2").arg(repository, file.path));

    for (int attempt = 0; attempt < 2; ++attempt) {
        qint64 offset = QFileInfo(partPath).isFile() ? QFileInfo(partPath).size() : 0;
        if (file.size && offset > *file.size) {
            QFile::remove(partPath);
            offset = 0;
        }
        QFile out(partPath);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Append))
            throw hubError(QStringLiteral("写不进 %1：%2").arg(partPath, out.errorString()));

        bool started = false;
        qint64 written = offset;
        const auto sink = [&](const Answer& answer, const QByteArray& chunk) {
            if (!started) {
                started = true;
                if (answer.status == 200 && offset > 0) {
                    // The server sent the whole file: start over.
                    if (!out.resize(0)) throw hubError(QStringLiteral("写不进 %1").arg(partPath));
                    written = 0;
                } else if (answer.status == 206 &&
                           !answer.contentRange.startsWith(QByteArray("bytes " + QByteArray::number(offset) + "-"))) {
                    throw hubError(QStringLiteral("%1 续传位置不对").arg(file.path));
                }
            }
            if (chunk.isEmpty()) return true;
            if (out.write(chunk) != chunk.size())
                throw hubError(QStringLiteral("写不进 %1：%2").arg(partPath, out.errorString()));
            written += chunk.size();
            if (progress) progress(written);
            return true;
        };
        const bool complete = file.size && offset == *file.size && offset > 0;
        if (!complete) {
            const QByteArray range =
                offset > 0 ? QByteArray("bytes=" + QByteArray::number(offset) + "-") : QByteArray();
            const Answer answer = get(url, range, isCancelled_, sink, file.path);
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
        if (file.size && written != *file.size) {
            throw hubError(QStringLiteral("%1 不完整（%2 / %3 字节）").arg(file.path).arg(written).arg(*file.size));
        }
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
