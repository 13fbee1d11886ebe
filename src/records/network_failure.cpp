#include "records/network_failure.h"

#include <QMetaEnum>

#include <algorithm>

namespace pelmor {

namespace {

QString httpText(const QString& where, int status) {
    const QString code = QStringLiteral("（HTTP %1）").arg(status);
    if (status == 401 || status == 403) return where + QStringLiteral("拒绝访问") + code;
    if (status == 404 || status == 410) return where + QStringLiteral("上找不到所需文件") + code;
    if (status == 408) return where + QStringLiteral("响应超时，请稍后重试") + code;
    if (status == 429) return where + QStringLiteral("请求太多，请稍后重试") + code;
    if (status >= 500) return where + QStringLiteral("暂时出错，请稍后重试") + code;
    return where + QStringLiteral("的回答无法使用") + code;
}

// The server and its host, e.g. "模型服务器（huggingface.co）".
QString whereOf(const QUrl& url, const QString& server) {
    const QString host = url.host().isEmpty() ? url.toDisplayString() : url.host();
    return host.isEmpty() ? server : server + QStringLiteral("（") + host + QStringLiteral("）");
}

QString sizeText(qint64 bytes) {
    if (bytes >= 1024 * 1024) return QStringLiteral("%1 MB").arg(double(bytes) / (1024 * 1024), 0, 'g', 3);
    return QStringLiteral("%1 KB").arg(std::max<qint64>(1, bytes / 1024));
}

} // namespace

NetworkFailure NetworkFailure::describe(QNetworkReply::NetworkError error, int httpStatus, const QString& libraryText,
                                        const QUrl& url, const QString& server) {
    using E = QNetworkReply::NetworkError;
    const QString where = whereOf(url, server);

    NetworkFailure f;
    const char* name = QMetaEnum::fromType<E>().valueToKey(error);
    f.detail = url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery) + QStringLiteral(": ") +
               (httpStatus > 0 ? QStringLiteral("HTTP %1, ").arg(httpStatus) : QString()) +
               QString::fromLatin1(name ? name : "error") + QStringLiteral(" (%1)").arg(int(error)) +
               (libraryText.isEmpty() ? QString() : QStringLiteral(": ") + libraryText);

    switch (error) {
    case E::HostNotFoundError:
    case E::NetworkSessionFailedError:
    case E::UnknownNetworkError:
        f.text = QStringLiteral("无法连接") + where + QStringLiteral("，请检查网络后重试");
        return f;
    case E::ConnectionRefusedError:
        f.text = where + QStringLiteral("拒绝连接，请稍后重试");
        return f;
    case E::RemoteHostClosedError:
    case E::TemporaryNetworkFailureError:
        f.text = QStringLiteral("与") + where + QStringLiteral("的连接中断，请检查网络后重试");
        return f;
    case E::TimeoutError:
    case E::OperationCanceledError: // the transfer time-out ends a reply this way
        f.text = QStringLiteral("连接") + where + QStringLiteral("超时，请检查网络后重试");
        return f;
    case E::SslHandshakeFailedError:
        f.text = QStringLiteral("无法与") + where + QStringLiteral("建立安全连接，请检查系统时间和网络后重试");
        return f;
    case E::TooManyRedirectsError:
        f.text = where + QStringLiteral("重定向次数过多（可能在兜圈子），已停止");
        return f;
    case E::InsecureRedirectError:
        f.text = where + QStringLiteral("把请求转到了不可用的地址，已停止");
        return f;
    case E::ProxyConnectionRefusedError:
    case E::ProxyConnectionClosedError:
    case E::ProxyNotFoundError:
    case E::ProxyTimeoutError:
    case E::ProxyAuthenticationRequiredError:
    case E::UnknownProxyError:
        f.text = QStringLiteral("无法通过代理连接") + where + QStringLiteral("，请检查代理设置");
        return f;
    default: break;
    }
    if (httpStatus >= 400) {
        f.text = httpText(where, httpStatus);
        return f;
    }
    f.text = QStringLiteral("与") + where + QStringLiteral("通信失败，请稍后重试");
    return f;
}

NetworkFailure NetworkFailure::of(const QNetworkReply& reply, const QString& server) {
    return describe(reply.error(), reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply.errorString(),
                    reply.url(), server);
}

NetworkFailure NetworkFailure::tooLarge(const QUrl& url, const QString& server, qint64 maxBytes) {
    NetworkFailure f;
    f.text = whereOf(url, server) + QStringLiteral("的回答太大（超过 %1），已停止接收").arg(sizeText(maxBytes));
    f.detail = url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery) +
               QStringLiteral(": answer longer than %1 bytes, aborted").arg(maxBytes);
    return f;
}

} // namespace pelmor
