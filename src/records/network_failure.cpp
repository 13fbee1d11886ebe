/*
 * Turns a failed or overlong exchange into three matching forms: the user's sentence, its parts
 * and a diagnostic line. A finished reply is taken apart by of() and passed to describe(), which
 * chooses the wording by the network error first, by the HTTP status second and falls back to a
 * general sentence. The wording is put together by told(), and saying() packs it with the detail;
 * tooLarge() takes the same two steps without needing a reply. Nothing is kept between calls.
 */
#include "records/network_failure.h"

#include <QMetaEnum>

#include <algorithm>

namespace pelmor {

namespace {

// "<before><server>（host）<after>，<advice>", the host and the advice as details.
StatusMessage told(const QString& before, const QUrl& url, const QString& server, const QString& after,
                   const QString& advice = {}) {
    // A URL without a host is shown whole, so that the brackets after the server's name still say
    // something.
    const QString host = url.host().isEmpty() ? url.toDisplayString() : url.host();
    return StatusMessage(before + server)
        .add(StatusMessage::Part::detail, host, QStringLiteral("（"), QStringLiteral("）"))
        .happened(after)
        .detail(advice, QStringLiteral("，"));
}

// Called for statuses from 400 up. Statuses with their own wording are tested before the ranges:
// 503 matches none of them and lands in the >= 500 branch, while 418 falls to the last one.
StatusMessage httpText(const QUrl& url, const QString& server, int status) {
    StatusMessage said;
    if (status == 401 || status == 403) said = told({}, url, server, QStringLiteral("拒绝访问"));
    else if (status == 404 || status == 410) said = told({}, url, server, QStringLiteral("上找不到所需文件"));
    else if (status == 408) said = told({}, url, server, QStringLiteral("响应超时"), QStringLiteral("请稍后重试"));
    else if (status == 429) said = told({}, url, server, QStringLiteral("请求太多"), QStringLiteral("请稍后重试"));
    else if (status >= 500) said = told({}, url, server, QStringLiteral("暂时出错"), QStringLiteral("请稍后重试"));
    else said = told({}, url, server, QStringLiteral("的回答无法使用"));
    // The number follows whichever sentence was chosen, so two statuses that share a wording, such
    // as 401 and 403, can still be told apart.
    return said.add(StatusMessage::Part::detail, QStringLiteral("HTTP %1").arg(status), QStringLiteral("（"), QStringLiteral("）"));
}

QString sizeText(qint64 bytes) {
    // Three significant digits: 2621440 bytes give "2.5 MB".
    if (bytes >= 1024 * 1024) return QStringLiteral("%1 MB").arg(double(bytes) / (1024 * 1024), 0, 'g', 3);
    // The division rounds down, 1536 bytes giving "1 KB"; the lower limit of 1 keeps 500 bytes
    // from reading "0 KB".
    return QStringLiteral("%1 KB").arg(std::max<qint64>(1, bytes / 1024));
}

NetworkFailure saying(StatusMessage said, QString detail) {
    NetworkFailure f;
    // The plain text has to be taken before the next line moves the message away.
    f.text = said.text();
    f.said = std::move(said);
    f.detail = std::move(detail);
    return f;
}

} // namespace

NetworkFailure NetworkFailure::describe(QNetworkReply::NetworkError error, int httpStatus, const QString& libraryText,
                                        const QUrl& url, const QString& server) {
    using E = QNetworkReply::NetworkError;
    // Null for a value the enum does not name; the detail then says "error", and the number after
    // it still identifies the value.
    const char* name = QMetaEnum::fromType<E>().valueToKey(error);
    const QString detail = url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery) + QStringLiteral(": ") +
                           (httpStatus > 0 ? QStringLiteral("HTTP %1, ").arg(httpStatus) : QString()) +
                           QString::fromLatin1(name ? name : "error") + QStringLiteral(" (%1)").arg(int(error)) +
                           (libraryText.isEmpty() ? QString() : QStringLiteral(": ") + libraryText);
    const auto said = [&](const QString& before, const QString& after, const QString& advice = {}) {
        return saying(told(before, url, server, after, advice), detail);
    };

    // The error comes before the status: a connection that closes partway through a 200 answer is
    // told as a broken connection. Errors that only mirror an HTTP status, such as
    // ContentNotFoundError, are not listed and go on to the status check below.
    switch (error) {
    case E::HostNotFoundError:
    case E::NetworkSessionFailedError:
    case E::UnknownNetworkError:
        return said(QStringLiteral("无法连接"), {}, QStringLiteral("请检查网络后重试"));
    case E::ConnectionRefusedError:
        return said({}, QStringLiteral("拒绝连接"), QStringLiteral("请稍后重试"));
    case E::RemoteHostClosedError:
    case E::TemporaryNetworkFailureError:
        return said(QStringLiteral("与"), QStringLiteral("的连接中断"), QStringLiteral("请检查网络后重试"));
    case E::TimeoutError:
    // QNetworkReply::abort() also ends in this error, so a caller that aborts for a reason of its
    // own must tell that reason itself instead of describing the reply.
    case E::OperationCanceledError: // the transfer time-out ends a reply this way
        return said(QStringLiteral("连接"), QStringLiteral("超时"), QStringLiteral("请检查网络后重试"));
    case E::SslHandshakeFailedError:
        return said(QStringLiteral("无法与"), QStringLiteral("建立安全连接"), QStringLiteral("请检查系统时间和网络后重试"));
    case E::TooManyRedirectsError:
        // Built without the said() helper, because a bracketed part stands between the sentence
        // and the advice.
        return saying(told({}, url, server, QStringLiteral("重定向次数过多"))
                          .add(StatusMessage::Part::detail, QStringLiteral("可能在兜圈子"), QStringLiteral("（"), QStringLiteral("）"))
                          .detail(QStringLiteral("已停止"), QStringLiteral("，")),
                      detail);
    case E::InsecureRedirectError:
        return said({}, QStringLiteral("把请求转到了不可用的地址"), QStringLiteral("已停止"));
    case E::ProxyConnectionRefusedError:
    case E::ProxyConnectionClosedError:
    case E::ProxyNotFoundError:
    case E::ProxyTimeoutError:
    case E::ProxyAuthenticationRequiredError:
    case E::UnknownProxyError:
        return said(QStringLiteral("无法通过代理连接"), {}, QStringLiteral("请检查代理设置"));
    default: break;
    }
    // Reached only by errors the switch does not name. Status 0 (no answer) and statuses below 400
    // explain nothing and get the general sentence.
    if (httpStatus >= 400) return saying(httpText(url, server, httpStatus), detail);
    return said(QStringLiteral("与"), QStringLiteral("通信失败"), QStringLiteral("请稍后重试"));
}

NetworkFailure NetworkFailure::of(const QNetworkReply& reply, const QString& server) {
    // Without an answer the attribute is an invalid QVariant, whose toInt() gives the 0 that
    // describe() expects.
    return describe(reply.error(), reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply.errorString(),
                    reply.url(), server);
}

NetworkFailure NetworkFailure::tooLarge(const QUrl& url, const QString& server, qint64 maxBytes) {
    // The user sees a rounded limit and the detail the exact one: 1048576 gives "1 MB" in the
    // sentence and "1048576 bytes" in the detail.
    return saying(told({}, url, server, QStringLiteral("的回答太大"))
                      .add(StatusMessage::Part::detail, QStringLiteral("超过 %1").arg(sizeText(maxBytes)), QStringLiteral("（"),
                           QStringLiteral("）"))
                      .detail(QStringLiteral("已停止接收"), QStringLiteral("，")),
                  url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery) +
                      QStringLiteral(": answer longer than %1 bytes, aborted").arg(maxBytes));
}

} // namespace pelmor
