/*
 * Translates text through a LibreTranslate-style HTTP server: a GET for the language list yields
 * the code the server uses for the target language, and a POST with that code returns the
 * translation. Sessions look the code up on first need, keep it, and then post directly through
 * the service they share. Both requests run under a deadline and a size cap, and their results
 * reach the caller through callbacks, with failures sorted into no answer, an HTTP error and an
 * unreadable body. An availability check uses the same language lookup and stores its result, from
 * which the status text is built afterwards.
 */
#include "recognition/libretranslate_service.h"

#include "records/diag.h"
#include "records/net_policy.h"
#include "records/network_failure.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include "records/settings.h"

namespace pelmor {

namespace {

const QString kDomain = QStringLiteral("pelmor.translate");
const QString kServer = QStringLiteral("本机翻译服务");

// The answer's HTTP status; 0 when the transfer itself failed, even after the status line came (a time-out
// halfway through the body is no answer).
int httpStatus(const QNetworkReply* reply) {
    // Qt numbers network and proxy failures from 1 to 199, and HTTP error statuses above that. A
    // 404 is error 203, so it passes this test and returns 404, while a cancelled transfer is
    // error 5 and returns 0.
    const int network = int(reply->error());
    if (network >= 1 && network <= 199) return 0;
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Holds `reply` to `ms` for the whole request, not only for silence, and to `maxAnswerBytes`; returns the body
// as it is read. `tooLarge` tells afterwards whether the answer went past the cap. A reply ended early reads as
// cancelled, as Qt's own time-out does.
std::shared_ptr<QByteArray> bound(QNetworkReply* reply, int ms, const std::shared_ptr<bool>& tooLarge) {
    // The flag and the body are shared pointers because they outlive this call: the finished
    // handlers hold both and read them once the transfer ends.
    auto body = NetPolicy::collectAnswer(reply, LibreTranslateService::maxAnswerBytes, [tooLarge] { *tooLarge = true; });
    // The deadline callback is empty because ending the reply triggers the finished handler, which
    // reports the failure.
    NetPolicy::setDeadline(reply, ms, [] {});
    return body;
}

// The failure of a reply that brought no answer.
NetworkFailure failureOf(const QNetworkReply& reply, bool tooLarge) {
    // The size check comes first: a reply stopped at the cap looks like a plain cancellation,
    // which would hide the real reason.
    const NetworkFailure failure = tooLarge ? NetworkFailure::tooLarge(reply.url(), kServer, LibreTranslateService::maxAnswerBytes)
                                            : NetworkFailure::of(reply, kServer);
    diag("translate", failure.detail);
    return failure;
}

// Appends to the configured path instead of replacing it, so a server under a prefix works: "/api"
// and "/api/" both give "/api/languages", and an empty path gives "/languages". A query or
// fragment in the setting is dropped.
QUrl endpointPath(QUrl base, const QString& name) {
    QString path = base.path();
    if (!path.endsWith(u'/')) path += u'/';
    base.setPath(path + name);
    base.setQuery(QString());
    base.setFragment(QString());
    return base;
}

// The server's own error text of an answer like {"error": "..."}, if any.
QString serverError(const QByteArray& body) {
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &pe);
    if (pe.error != QJsonParseError::NoError || !doc.isObject()) return {};
    const QJsonValue v = doc.object().value(u"error");
    // The text comes from the server and ends up in an error message, so its length is limited. An
    // empty result makes the caller show the status alone.
    return v.isString() ? v.toString().left(300) : QString();
}

// One translation session. It holds the service alive and remembers the target code after the
// first successful lookup; a failed lookup leaves the code empty, so the next translate() asks
// again.
class LibreTranslateSession : public TranslationSession {
public:
    LibreTranslateSession(std::shared_ptr<LibreTranslateService> service, TranslationConfiguration configuration)
        : service_(std::move(service)), configuration_(std::move(configuration)) {}

    void prepareTranslation(std::function<void(std::optional<Error>)> done) override {
        // The lookup can outlast the session, so the callback uses `this` only after locking the
        // weak pointer, which also keeps the session alive while `done` runs. If the session is
        // gone, `done` is not called.
        std::weak_ptr<LibreTranslateSession> guard = self_;
        service_->fetchLanguages(configuration_.source, configuration_.target,
                                 [this, guard, done = std::move(done)](LibreTranslateService::Languages l) {
                                     if (auto s = guard.lock()) {
                                         if (!l.targetCode.isEmpty()) {
                                             targetCode_ = l.targetCode;
                                             done(std::nullopt);
                                         } else if (!l.answered) {
                                             done(Error(kDomain, 1, l.problem, l.problemDetail));
                                         } else {
                                             done(Error(kDomain, 2, QStringLiteral("本机翻译服务没有英文→中文模型")));
                                         }
                                     }
                                 });
    }

    void translate(const QString& text, std::function<void(std::variant<QString, Error>)> done) override {
        // A known code skips the lookup. Calls made before the first lookup has answered each send
        // their own.
        if (!targetCode_.isEmpty()) {
            service_->postTranslate(text, configuration_.source, targetCode_, std::move(done));
            return;
        }
        // First job of the session: learn which code the server uses for Simplified Chinese.
        std::weak_ptr<LibreTranslateSession> guard = self_;
        service_->fetchLanguages(configuration_.source, configuration_.target,
                                 [this, guard, text, done = std::move(done)](LibreTranslateService::Languages l) mutable {
                                     auto s = guard.lock();
                                     if (!s) return;
                                     if (l.targetCode.isEmpty()) {
                                         done(l.answered ? Error(kDomain, 2, QStringLiteral("本机翻译服务没有英文→中文模型"))
                                                         : Error(kDomain, 1, l.problem, l.problemDetail));
                                         return;
                                     }
                                     targetCode_ = l.targetCode;
                                     // From here the session is no longer needed: postTranslate
                                     // holds only `done`, so the result is delivered even if the
                                     // session has been released meanwhile.
                                     service_->postTranslate(text, configuration_.source, targetCode_, std::move(done));
                                 });
    }

    std::weak_ptr<LibreTranslateSession> self_;

private:
    std::shared_ptr<LibreTranslateService> service_;
    TranslationConfiguration configuration_;
    QString targetCode_;
};

} // namespace

// An unusable address does not fail construction; its description is kept, and both request
// methods answer with it without sending anything. Members initialise in declaration order, so
// endpoint_ must be declared before endpointProblem_, which is computed from it.
LibreTranslateService::LibreTranslateService(QUrl endpoint, Options options)
    : endpoint_(std::move(endpoint)), endpointProblem_(NetPolicy::endpointProblem(endpoint_)), options_(options),
      manager_(new QNetworkAccessManager) {
    // Only the configured address is ever contacted: never through a proxy from the environment.
    manager_->setProxy(QNetworkProxy::NoProxy);
    // A redirect is not followed; it arrives as a 3xx status and is reported as an HTTP error like
    // other non-2xx answers.
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    if (!endpointProblem_.isEmpty())
        diag("translate", QStringLiteral("翻译服务地址不可用（%1）：%2")
                              .arg(endpointProblem_, endpoint_.toString(QUrl::RemoveUserInfo)));
}

// The manager is the context object of the finished connections and the parent of its replies, so
// deleting it drops requests still running, and their callbacks do not run.
LibreTranslateService::~LibreTranslateService() {
    delete manager_;
}

QUrl LibreTranslateService::endpointFromSettings() {
    const QString text = Settings().string(QLatin1String(kEndpointSetting), QString()).trimmed();
    return QUrl(text.isEmpty() ? QString::fromLatin1(kDefaultEndpoint) : text);
}

// Returns the server's own spelling of the matching code, or an empty string. An exact match,
// ignoring case, wins over the general one: for "zh-Hans", the list "zh", "zh-hans" gives
// "zh-hans", and "en", "zh" gives "zh". The fallback to "zh" is for Simplified Chinese only, so
// "zh-Hant" does not take it.
QString LibreTranslateService::matchTarget(const QStringList& codes, const QString& target) {
    for (const QString& c : codes)
        if (c.compare(target, Qt::CaseInsensitive) == 0) return c;
    if (target.startsWith(QLatin1String("zh-Hans"), Qt::CaseInsensitive))
        for (const QString& c : codes)
            if (c.compare(u"zh", Qt::CaseInsensitive) == 0) return c;
    return {};
}

// `done` runs before this returns when the address is unusable, and otherwise later from the event
// loop, so callers must cope with both.
void LibreTranslateService::fetchLanguages(const QString& source, const QString& target,
                                           std::function<void(Languages)> done) {
    if (!endpointProblem_.isEmpty()) {
        done(Languages{false, false, {}, QStringLiteral("本机翻译服务地址不可用：") + endpointProblem_});
        return;
    }
    QNetworkRequest request(endpointPath(endpoint_, QStringLiteral("languages")));
    request.setTransferTimeout(options_.languagesTimeoutMs);
    QNetworkReply* reply = manager_->get(request);
    auto tooLarge = std::make_shared<bool>(false);
    const auto body = bound(reply, options_.languagesTimeoutMs, tooLarge);
    QObject::connect(reply, &QNetworkReply::finished, manager_, [reply, tooLarge, body, source, target, done = std::move(done)] {
        // Deletion waits for the event loop, so the reply stays usable for the rest of this
        // handler.
        reply->deleteLater();
        Languages out;
        const int http = httpStatus(reply);
        // A status line alone is not enough: a body past the cap counts as no answer even with
        // status 200.
        out.answered = http > 0 && !*tooLarge;
        if (!out.answered) {
            const NetworkFailure failure = failureOf(*reply, *tooLarge);
            out.problem = failure.text;
            out.problemDetail = failure.detail;
            done(out);
            return;
        }
        // Integer division keeps the hundreds digit: 204 gives 2 and passes, 302 gives 3 and 500
        // gives 5. `answered` is already true here and `understood` is not set, which
        // availability() reports as unknown.
        if (http / 100 != 2) {
            out.problem = QStringLiteral("HTTP %1").arg(http);
            done(out);
            return;
        }
        Languages parsed = languagesFrom(*body, source, target);
        // languagesFrom judges only the body, so the fact that the server answered has to be added
        // here.
        parsed.answered = true;
        if (!parsed.understood) parsed.problem = QStringLiteral("HTTP %1").arg(http);
        done(parsed);
    });
}

LibreTranslateService::Languages LibreTranslateService::languagesFrom(const QByteArray& body, const QString& source,
                                                                      const QString& target) {
    Languages out;
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &pe);
    if (pe.error != QJsonParseError::NoError || !doc.isArray()) return out;
    out.understood = true;
    QStringList allCodes;
    // Unset means the source language was not listed with a target list; a set but empty list
    // means it has no targets. The choice below depends on that difference.
    std::optional<QStringList> sourceTargets;
    for (const QJsonValue& v : doc.array()) {
        const QJsonObject o = v.toObject();
        const QString code = o.value(u"code").toString();
        // An entry that is not an object, or has no string code, reads as an empty code and is
        // passed over without rejecting the whole list.
        if (code.isEmpty()) continue;
        allCodes << code;
        if (code.compare(source, Qt::CaseInsensitive) == 0 && o.value(u"targets").isArray()) {
            QStringList t;
            for (const QJsonValue& x : o.value(u"targets").toArray()) t << x.toString();
            sourceTargets = t;
        }
    }
    // The source's own target list is decisive. With "en" listing only "es", the result is empty
    // even if "zh" appears elsewhere among the codes. Without target lists, "en" and "zh" both
    // being listed is enough to give "zh".
    if (sourceTargets)
        out.targetCode = matchTarget(*sourceTargets, target);
    else if (!matchTarget(allCodes, source).isEmpty())
        out.targetCode = matchTarget(allCodes, target); // older servers list codes without targets
    return out;
}

std::optional<QString> LibreTranslateService::translationFrom(const QByteArray& body) {
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &pe);
    const QJsonValue v = doc.isObject() ? doc.object().value(u"translatedText") : QJsonValue();
    // An empty translatedText is a valid translation; only bad JSON or a missing or non-string
    // value gives nullopt.
    if (pe.error != QJsonParseError::NoError || !v.isString()) return std::nullopt;
    return v.toString();
}

void LibreTranslateService::postTranslate(const QString& text, const QString& source, const QString& targetCode,
                                          std::function<void(std::variant<QString, Error>)> done) {
    if (!endpointProblem_.isEmpty()) {
        done(Error(kDomain, 1, QStringLiteral("本机翻译服务地址不可用：") + endpointProblem_));
        return;
    }
    QNetworkRequest request(endpointPath(endpoint_, QStringLiteral("translate")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(options_.translateTimeoutMs);
    // The "text" format has the server treat the input as plain text and not as HTML markup.
    QJsonObject query{{QStringLiteral("q"), text}, {QStringLiteral("source"), source}, {QStringLiteral("target"), targetCode}, {QStringLiteral("format"), QStringLiteral("text")}};
    QNetworkReply* reply = manager_->post(request, QJsonDocument(query).toJson(QJsonDocument::Compact));
    auto tooLarge = std::make_shared<bool>(false);
    const auto body = bound(reply, options_.translateTimeoutMs, tooLarge);
    QObject::connect(reply, &QNetworkReply::finished, manager_, [reply, tooLarge, body, done = std::move(done)] {
        reply->deleteLater();
        const int http = httpStatus(reply);
        const QByteArray& bytes = *body;
        if (http <= 0 || *tooLarge) {
            const NetworkFailure failure = failureOf(*reply, *tooLarge);
            // The error code here is Qt's network error number; in the next branch it is the HTTP
            // status.
            done(Error(kDomain, int(reply->error()), failure.said, failure.detail));
            return;
        }
        if (http / 100 != 2) {
            const QString said = serverError(bytes);
            done(Error(kDomain, http,
                       QStringLiteral("本机翻译服务出错（HTTP %1）").arg(http) + (said.isEmpty() ? QString() : u'：' + said)));
            return;
        }
        const std::optional<QString> text = translationFrom(bytes);
        if (!text) {
            done(Error(kDomain, 3, QStringLiteral("本机翻译服务的回答无法解析")));
            return;
        }
        done(*text);
    });
}

void LibreTranslateService::availability(const QString& source, const QString& target,
                                         std::function<void(TranslationAvailability)> done) {
    // The answer comes through this service's network manager, which goes with it.
    fetchLanguages(source, target, [this, done = std::move(done)](Languages l) {
        // Stored before `done` runs, so that a callback calling availabilityStatus() at once finds
        // the matching reason. Lookups made by sessions do not update it.
        lastLanguages_ = l;
        if (!l.answered)
            done(TranslationAvailability::unsupported); // no server on this machine
        else if (!l.understood)
            done(TranslationAvailability::unknown);
        else
            done(l.targetCode.isEmpty() ? TranslationAvailability::unsupported : TranslationAvailability::installed);
    });
}

std::optional<TranslationStatus> LibreTranslateService::availabilityStatus(TranslationAvailability availability) const {
    // The server's address and the reason go to the tooltip: the status bar has room for the gist only.
    const QString address = endpoint_.toString(QUrl::RemoveUserInfo);
    const Languages l = lastLanguages_.value_or(Languages{});
    const QString why = address + QStringLiteral("：") + l.problem + (l.problemDetail.isEmpty() ? QString() : u'\n' + l.problemDetail);
    // The server is a detail: a bar short of room says "翻译：已就绪".
    const auto ofServer = [](const QString& what) {
        return StatusMessage(QStringLiteral("翻译：")).detail(kServer).happened(what);
    };
    switch (availability) {
    case TranslationAvailability::installed: return TranslationStatus{ofServer(QStringLiteral("已就绪")), address};
    case TranslationAvailability::unsupported:
        // Unsupported covers three cases told apart here: the server answered but lacks the
        // language pair, the address is unusable, or no answer came.
        if (l.answered) return TranslationStatus{ofServer(QStringLiteral("没有英文→中文")), address};
        if (!endpointProblem_.isEmpty()) return TranslationStatus{QString(QStringLiteral("翻译：") + l.problem), address};
        return TranslationStatus{QStringLiteral("翻译：连不上本机翻译服务"), why};
    case TranslationAvailability::unknown: return TranslationStatus{QStringLiteral("翻译：本机翻译服务的回答看不懂"), why};
    // availability() does not report this value, so it has no status text and falls through to
    // nullopt.
    case TranslationAvailability::supported: break;
    }
    return std::nullopt;
}

// shared_from_this() requires the service to be owned by a shared_ptr already.
std::shared_ptr<TranslationSession> LibreTranslateService::makeSession(const TranslationConfiguration& configuration) {
    auto session = std::make_shared<LibreTranslateSession>(shared_from_this(), configuration);
    // The session's callbacks lock this pointer, so without it their lookup results would be
    // dropped silently. It is weak so that the session does not keep itself alive.
    session->self_ = session;
    return session;
}

} // namespace pelmor
