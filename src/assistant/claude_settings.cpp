#include "claude_settings.h"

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
    QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()) return fallback;
    // Plain HTTP would carry the key in clear text: only to this machine (a local proxy or a test).
    const bool local = url.host() == QLatin1String("127.0.0.1") || url.host() == QLatin1String("::1") ||
                       url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
    if (scheme != QLatin1String("https") && !(scheme == QLatin1String("http") && local)) return fallback;
    return url;
}

QUrl messagesUrl(const QUrl& base) {
    QUrl url = base;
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
