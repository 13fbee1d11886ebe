/*
 * Turns two text settings into the service's base URL, its Messages API URL and the billing host
 * name, with built-in defaults. The base URL and the host name are held in function-local statics,
 * so a setting changed while the program runs has no effect until the next start.
 */
#include "claude_settings.h"

#include "records/net_policy.h"
#include "records/settings.h"

namespace pelmor::ClaudeSettings {

QUrl endpointBase() {
    static const QUrl base = endpointBaseFrom(Settings().string(QStringLiteral("claudeEndpoint"), QString()));
    return base;
}

QUrl endpointBaseFrom(const QString& setting) {
    const QUrl fallback(QStringLiteral("https://api.anthropic.com"));
    const QString text = setting.trimmed();
    if (text.isEmpty()) return fallback;
    const QUrl url(text, QUrl::StrictMode);
    // Plain HTTP would carry the key in clear text: only to this machine (a local proxy or a test).
    return NetPolicy::endpointProblem(url).isEmpty() ? url : fallback;
}

QUrl messagesUrl(const QUrl& base) {
    QUrl url = base;
    // With its trailing slash left on, a path "/proxy/" would give "/proxy//v1/messages".
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    url.setPath(path + QStringLiteral("/v1/messages"));
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

QString billingHost() {
    static const QString host = [] {
        const QString text = Settings().string(QStringLiteral("claudeBillingHost"), QString()).trimmed();
        return text.isEmpty() ? QStringLiteral("console.anthropic.com") : text;
    }();
    return host;
}

} // namespace pelmor::ClaudeSettings
