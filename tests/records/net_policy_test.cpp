// Where the network clients may go: endpoints and redirects.
#include "records/net_policy.h"

#include <gtest/gtest.h>

using namespace pelmor;

namespace {

TEST(NetPolicy, PlainHttpOnlyToThisMachine) {
    for (const char* ok : {"https://api.anthropic.com", "https://huggingface.co/x", "http://127.0.0.1:5000",
                           "http://localhost:8080/lt", "http://LOCALHOST", "http://[::1]:5000/"})
        EXPECT_EQ(NetPolicy::endpointProblem(QUrl(QString::fromLatin1(ok))), QString()) << ok;
    for (const char* bad : {"http://192.168.1.20:5000", "http://example.com", "http://127.0.0.2", "http://[fe80::1]/",
                            "http://localhost.example.com"})
        EXPECT_TRUE(NetPolicy::endpointProblem(QUrl(QString::fromLatin1(bad))).contains(QStringLiteral("明文 http")))
            << bad;
    for (const char* invalid : {"ftp://127.0.0.1/", "file:///etc/passwd", "https://", "127.0.0.1:5000", ""})
        EXPECT_EQ(NetPolicy::endpointProblem(QUrl(QString::fromLatin1(invalid))), QStringLiteral("地址无效")) << invalid;
}

TEST(NetPolicy, ASecretStaysInItsOriginAndNothingGoesInClearTextElsewhere) {
    const struct {
        const char* from;
        const char* to;
        bool secret;
        bool follows;
    } cases[] = {
        {"https://api.example.com/v1/messages", "https://api.example.com/v2/messages?x=1", true, true},
        {"https://api.example.com/v1/messages", "https://API.example.com:443/v1/messages", true, true},
        {"https://api.example.com/v1/messages", "https://other.example.com/v1/messages", true, false},
        {"https://api.example.com/v1/messages", "https://api.example.com:8443/v1/messages", true, false},
        {"http://127.0.0.1:5000/v1/messages", "http://127.0.0.1:5001/v1/messages", true, false},
        {"http://127.0.0.1:5000/v1/messages", "http://localhost:5000/v1/messages", true, false},
        {"http://127.0.0.1:5000/v1/messages", "https://127.0.0.1:5000/v1/messages", true, false},
        {"https://huggingface.co/a/resolve/main/f", "https://cdn-lfs.example.org/f?sig=1", false, true},
        {"http://127.0.0.1:5000/a", "http://127.0.0.1:5001/a", false, true},
        {"https://huggingface.co/a", "http://cdn.example.org/f", false, false},
        {"http://127.0.0.1:5000/a", "http://10.0.0.1/a", false, false},
        {"https://huggingface.co/a", "ftp://huggingface.co/a", false, false},
        {"https://huggingface.co/a", "file:///etc/passwd", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NetPolicy::mayFollowRedirect(QUrl(QString::fromLatin1(c.from)), QUrl(QString::fromLatin1(c.to)), c.secret),
                  c.follows)
            << c.from << " → " << c.to << (c.secret ? " (secret)" : "");
}

} // namespace
