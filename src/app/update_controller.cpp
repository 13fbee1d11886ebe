#include "app/update_controller.h"

#include "records/diag.h"
#include "records/net_policy.h"
#include "records/network_failure.h"
#include "window/fresh_keys.h"
#include "window/plain_text.h"
#include "window/screen_fit.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QMessageBox>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

#ifndef PELMOR_UPDATE_FEED_URL
#define PELMOR_UPDATE_FEED_URL ""
#endif

namespace pelmor {

namespace {

const QString kTitle = QStringLiteral("检查更新");

// The window the answer belongs to: the active one, else a shown main window. The box opens over it,
// as the other dialogs do; a box of no window is left to the window manager, which puts it in a corner.
QWidget* answerOwner() {
    if (QWidget* active = QApplication::activeWindow(); active && active->isVisible() && standsAlone(active)) return active;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMainWindow*>(w) && w->isVisible()) return w;
    return nullptr;
}

void showBox(const UpdateController::Result& result) {
    auto* box = new QMessageBox(QMessageBox::Information, kTitle, result.text, QMessageBox::Ok, answerOwner());
    makePlain(box); // the text may quote the update feed
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    // The answer may come at once, while the Return that chose the menu item is still held.
    openForFreshKeys(box);
}

QList<qint64> versionParts(const QString& text) {
    QString t = text.trimmed();
    if (t.startsWith(QLatin1Char('v')) || t.startsWith(QLatin1Char('V'))) t.remove(0, 1);
    QList<qint64> parts;
    for (const QString& piece : t.split(QLatin1Char('.'))) {
        // The leading digits of each part ("3-rc1" counts as 3); a part without digits counts 0.
        qsizetype n = 0;
        while (n < piece.size() && n < 18 && piece[n].isDigit() && piece[n].unicode() < 128) ++n;
        parts << (n ? piece.left(n).toLongLong() : 0);
    }
    return parts;
}

} // namespace

UpdateController::UpdateController(QUrl feed, QString currentVersion, QObject* parent)
    : QObject(parent), show(showBox), feed_(std::move(feed)), currentVersion_(std::move(currentVersion)) {
    if (!feed_.isValid() || feed_.isRelative()) feed_ = QUrl();
    // The feed carries no secret: a redirect may go to another host, but not in clear text off this machine.
    network_.setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
    schedule_.setInterval(checkIntervalMs);
    connect(&schedule_, &QTimer::timeout, this, [this] { fetch(true); });
}

void UpdateController::start() {
    if (started_) return;
    started_ = true;
    if (feed_.isEmpty()) return;
    QTimer::singleShot(firstCheckMs, this, [this] { fetch(true); });
    schedule_.start();
}

void UpdateController::checkForUpdates() {
    if (feed_.isEmpty()) {
        const Result r{Outcome::packageManager,
                       QStringLiteral("Quindora %1 由系统的软件包管理器安装和更新，请用它检查新版本（例如 apt）。")
                           .arg(QStringLiteral("v") + currentVersion_)};
        if (show) show(r);
        Q_EMIT finished(r);
        return;
    }
    fetch(false);
}

void UpdateController::fetch(bool quiet) {
    if (reply_) {
        // One check at a time; a check the user asked for speaks up when it ends.
        if (!quiet) replyQuiet_ = false;
        return;
    }
    replyQuiet_ = quiet;
    QNetworkRequest request(feed_);
    request.setTransferTimeout(transferTimeoutMs);
    reply_ = network_.get(request);
    QNetworkReply* reply = reply_;
    auto tooLarge = std::make_shared<bool>(false);
    const auto body = NetPolicy::collectAnswer(reply, maxFeedBytes, [tooLarge] { *tooLarge = true; });
    auto refused = std::make_shared<QString>();
    auto looped = std::make_shared<bool>(false);
    NetPolicy::verifyRedirects(
        reply, false,
        [reply, refused](const QUrl& to) {
            *refused = NetPolicy::endpointProblem(to);
            reply->abort();
        },
        [looped] { *looped = true; });
    // The transfer time-out notices only silence: the same limit holds for the whole check.
    NetPolicy::setDeadline(reply, transferTimeoutMs, [] {});
    connect(reply, &QNetworkReply::finished, this, [this, reply, refused, looped, tooLarge, body] {
        reply->deleteLater();
        reply_ = nullptr;
        Result r;
        const int http = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (!refused->isEmpty()) {
            r = {Outcome::failed, QStringLiteral("检查更新失败：更新地址转向了不允许的地址（%1）").arg(*refused)};
        } else if (*tooLarge || *looped) {
            const QString server = QStringLiteral("更新服务器");
            const NetworkFailure failure =
                *tooLarge ? NetworkFailure::tooLarge(reply->url(), server, maxFeedBytes)
                          : NetworkFailure::describe(QNetworkReply::TooManyRedirectsError, 0, QString(), reply->url(), server);
            r = {Outcome::failed, QStringLiteral("检查更新失败：") + failure.text};
            diag("update", failure.detail);
        } else if (reply->error() != QNetworkReply::NoError || http / 100 != 2) {
            const NetworkFailure failure = NetworkFailure::of(*reply, QStringLiteral("更新服务器"));
            r = {Outcome::failed, QStringLiteral("检查更新失败：") + failure.text};
            diag("update", failure.detail);
        } else {
            r = evaluate(*body, currentVersion_);
        }
        if (r.outcome == Outcome::failed) diag("update", r.text);
        if ((!replyQuiet_ || r.outcome == Outcome::newer) && show) show(r);
        Q_EMIT finished(r);
    });
}

int UpdateController::compareVersions(const QString& a, const QString& b) {
    const QList<qint64> x = versionParts(a), y = versionParts(b);
    for (qsizetype i = 0; i < std::max(x.size(), y.size()); ++i) {
        const qint64 p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
        if (p != q) return p < q ? -1 : 1;
    }
    return 0;
}

UpdateController::Result UpdateController::evaluate(const QByteArray& body, const QString& currentVersion) {
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    const QJsonValue version = doc.isObject() ? doc.object().value(u"version") : QJsonValue();
    if (!version.isString() || version.toString().trimmed().isEmpty())
        return {Outcome::failed, QStringLiteral("检查更新失败：更新信息无法解析")};
    const QString latest = version.toString().trimmed();
    if (compareVersions(latest, currentVersion) <= 0)
        return {Outcome::upToDate, QStringLiteral("已是最新版本（v%1）。").arg(currentVersion)};
    QString text = QStringLiteral("有新版本 %1（当前 v%2）。").arg(latest.startsWith(u'v') ? latest : u'v' + latest, currentVersion);
    const QUrl url(doc.object().value(u"url").toString(), QUrl::StrictMode);
    if (url.isValid() && (url.scheme() == u"https" || url.scheme() == u"http"))
        text += QStringLiteral("下载和说明：") + url.toString();
    text += QStringLiteral("请通过系统的软件包管理器升级。");
    return {Outcome::newer, text};
}

namespace {
QPointer<UpdateController>& sharedController() {
    static QPointer<UpdateController> controller;
    return controller;
}
int& createdCount() {
    static int n = 0;
    return n;
}
} // namespace

UpdateController& AppUpdater::shared() {
    QPointer<UpdateController>& controller = sharedController();
    if (!controller) {
        // Lives as long as the application object.
        controller = new UpdateController(buildFeed(), QCoreApplication::applicationVersion(), QCoreApplication::instance());
        ++createdCount();
        controller->start();
    }
    return *controller;
}

bool AppUpdater::exists() { return !sharedController().isNull(); }

int AppUpdater::created() { return createdCount(); }

QUrl AppUpdater::buildFeed() { return QUrl(QStringLiteral(PELMOR_UPDATE_FEED_URL)); }

} // namespace pelmor
