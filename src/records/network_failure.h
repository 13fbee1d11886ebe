#pragma once
// A failed exchange with a server, told as the user's situation in plain Chinese. The network
// library's own text ("Host huggingface.co not found") never reaches the interface: it stays in the
// technical detail, which goes to standard error and into tooltips.
#include "records/status_message.h"

#include <QNetworkReply>
#include <QString>
#include <QUrl>

namespace pelmor {

struct NetworkFailure {
    QString text;   // for the user, e.g. "无法连接模型服务器（huggingface.co），请检查网络后重试"
    StatusMessage said; // the same in its parts: the host and the advice are details
    QString detail; // for diagnostics: the address, the error class and the library's text

    // `server` names the service in Chinese ("模型服务器"); `httpStatus` is 0 without an answer.
    static NetworkFailure describe(QNetworkReply::NetworkError error, int httpStatus, const QString& libraryText,
                                   const QUrl& url, const QString& server);
    // The same for a finished reply.
    static NetworkFailure of(const QNetworkReply& reply, const QString& server);
    // An answer longer than the `maxBytes` the client takes from this server, ended there.
    static NetworkFailure tooLarge(const QUrl& url, const QString& server, qint64 maxBytes);
};

} // namespace pelmor
