/*
 * Judges addresses from their URL text alone, with no name lookup and no state; the redirect rule
 * rests on the endpoint rule first and on the origin comparison second.
 */
#include "records/net_policy.h"

namespace pelmor::NetPolicy {

namespace {

int portOf(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1);
}

} // namespace

bool isLoopbackHost(const QString& host) {
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("::1") ||
           host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

QString endpointProblem(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return QStringLiteral("地址无效");
    if (scheme == QLatin1String("http") && !isLoopbackHost(url.host()))
        return QStringLiteral("明文 http 只能连本机（127.0.0.1、localhost），其他地址请用 https");
    return {};
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && portOf(a) == portOf(b);
}

bool mayFollowRedirect(const QUrl& from, const QUrl& to, bool carriesSecret) {
    // Checked with or without a secret, so no redirect leads to plain http on another machine.
    if (!endpointProblem(to).isEmpty()) return false;
    return !carriesSecret || sameOrigin(from, to);
}

} // namespace pelmor::NetPolicy
