/*
 * Builds the errors of model calls and picks the Chinese text the user reads, first by kind and
 * then, for HTTP answers, by status.
 */
#include "claude_failure.h"

#include "claude_gate.h"
#include "claude_settings.h"

namespace pelmor::Organizer {

// HTTP failures use the status as error code, the others their enum value, such as 3 for offline.
// The base is initialised first, so userText reads the message before it is moved into message_.
Failure::Failure(Kind kind, int status, QString message)
    : Error(QStringLiteral("Organizer.Failure"), kind == Kind::http ? status : int(kind),
            userText(kind, status, message)),
      kind_(kind), status_(status), message_(std::move(message)) {}

Failure Failure::http(int status, const QString& message) { return {Kind::http, status, message}; }
Failure Failure::noKey() { return {Kind::noKey, 0, {}}; }
Failure Failure::badResponse() { return {Kind::badResponse, 0, {}}; }
Failure Failure::offline() { return {Kind::offline, 0, {}}; }

QString Failure::userText(Kind kind, int status, const QString& message) {
    switch (kind) {
    case Kind::noKey: return QStringLiteral("未填写 Claude API Key");
    case Kind::badResponse: return QStringLiteral("Claude 返回格式无法解析");
    case Kind::offline: return QStringLiteral("没联网，先保留原文卡，联网后可一键整理");
    case Kind::http: break;
    }
    if (status == 401 || status == 403) return QStringLiteral("Key 无效，请到设置重填");
    if (status == 429 || status == 529) return QStringLiteral("请求太多/服务繁忙，稍后自动重试");
    // A 400 without billing words falls through to the general text with its number.
    if (status == 400 && ClaudeRequestGate::isBilling(message))
        return QStringLiteral("API 余额不足，请到 ") + ClaudeSettings::billingHost() + QStringLiteral(" 充值");
    return QStringLiteral("整理服务暂不可用（") + QString::number(status) + QStringLiteral("），原文已保留，请稍后重试");
}

} // namespace pelmor::Organizer
