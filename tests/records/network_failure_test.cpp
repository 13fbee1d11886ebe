// Network failures told as the user's situation in plain Chinese, with the library's text kept in the
// detail only.
#include "records/network_failure.h"

#include <gtest/gtest.h>

using namespace pelmor;
using E = QNetworkReply::NetworkError;

TEST(NetworkFailureTexts, EachErrorClassReadsAsTheUsersSituation) {
    const QUrl url(QStringLiteral("https://huggingface.co/api/models/x/tree/main?recursive=1"));
    const QString server = QStringLiteral("模型服务器");
    struct Case {
        E error;
        int status;
        const char* library;
        const char* text;
    } cases[] = {
        {E::HostNotFoundError, 0, "Host huggingface.co not found", "无法连接模型服务器（huggingface.co），请检查网络后重试"},
        {E::ConnectionRefusedError, 0, "Connection refused", "模型服务器（huggingface.co）拒绝连接，请稍后重试"},
        {E::RemoteHostClosedError, 0, "Remote host closed the connection",
         "与模型服务器（huggingface.co）的连接中断，请检查网络后重试"},
        {E::OperationCanceledError, 0, "Operation canceled", "连接模型服务器（huggingface.co）超时，请检查网络后重试"},
        {E::TimeoutError, 0, "Socket operation timed out", "连接模型服务器（huggingface.co）超时，请检查网络后重试"},
        {E::SslHandshakeFailedError, 0, "SSL handshake failed: certificate expired",
         "无法与模型服务器（huggingface.co）建立安全连接，请检查系统时间和网络后重试"},
        {E::ProxyConnectionRefusedError, 0, "Proxy refused", "无法通过代理连接模型服务器（huggingface.co），请检查代理设置"},
        {E::ContentNotFoundError, 404, "Error transferring - server replied: Not Found",
         "模型服务器（huggingface.co）上找不到所需文件（HTTP 404）"},
        {E::AuthenticationRequiredError, 401, "Authentication required", "模型服务器（huggingface.co）拒绝访问（HTTP 401）"},
        {E::UnknownContentError, 429, "Too Many Requests", "模型服务器（huggingface.co）请求太多，请稍后重试（HTTP 429）"},
        {E::ServiceUnavailableError, 503, "Service Unavailable", "模型服务器（huggingface.co）暂时出错，请稍后重试（HTTP 503）"},
        {E::ProtocolFailure, 0, "Protocol failure", "与模型服务器（huggingface.co）通信失败，请稍后重试"},
    };
    for (const Case& c : cases) {
        const NetworkFailure f = NetworkFailure::describe(c.error, c.status, QString::fromUtf8(c.library), url, server);
        EXPECT_EQ(f.text, QString::fromUtf8(c.text)) << c.library;
        EXPECT_FALSE(f.text.contains(QString::fromUtf8(c.library))) << "library text reached the user: " << c.library;
        EXPECT_TRUE(f.detail.contains(QString::fromUtf8(c.library))) << f.detail.toStdString();
        EXPECT_TRUE(f.detail.startsWith(QStringLiteral("https://huggingface.co/api/models/x/tree/main:")))
            << "no query in the detail: " << f.detail.toStdString();
    }
}

TEST(NetworkFailureTexts, TheDetailNeverCarriesCredentialsOfTheAddress) {
    const NetworkFailure f = NetworkFailure::describe(E::HostNotFoundError, 0, QStringLiteral("Host h not found"),
                                                      QUrl(QStringLiteral("https://user:secret@h.example/p?token=abc")),
                                                      QStringLiteral("更新服务器"));
    EXPECT_EQ(f.text, QStringLiteral("无法连接更新服务器（h.example），请检查网络后重试"));
    EXPECT_FALSE(f.detail.contains(QStringLiteral("secret")));
    EXPECT_FALSE(f.detail.contains(QStringLiteral("token")));
}
