#pragma once
// Where the Claude Messages API lives: settings read once per process.
#include <QString>
#include <QUrl>

namespace pelmor::ClaudeSettings {

// The setting "claudeEndpoint": the service's base URL; "https://api.anthropic.com" when absent, not
// a valid URL, or neither HTTPS nor plain HTTP to this machine.
QUrl endpointBase();
// The base URL a "claudeEndpoint" text stands for, by the rules above.
QUrl endpointBaseFrom(const QString& text);
// The Messages API URL under a base URL: its path + "/v1/messages".
QUrl messagesUrl(const QUrl& base);
// The setting "claudeBillingHost": the host name of the provider's billing console named in the
// billing text; "console.anthropic.com" when absent or empty.
QString billingHost();

} // namespace pelmor::ClaudeSettings
