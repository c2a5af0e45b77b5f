/*
 * Resolves where the app finds its services: each of the three settings is looked up in an
 * environment variable, then in QSettings, then in a built-in default, and the sync server loses
 * any trailing slashes. The REST base URL is derived from the sync server by swapping a ws or wss
 * scheme for http or https, while the web base URL uses http only when isLoopbackHost accepts the
 * web host and https otherwise.
 */
#include "AppConfig.h"

#include <QHostAddress>
#include <QSettings>
#include <QUrl>

namespace velkari {

// pk_test_ + base64("127.0.0.1:8787$"): the local development server.
const char *const AppConfig::defaultPublishableKey = "pk_test_MTI3LjAuMC4xOjg3ODck";
const char *const AppConfig::defaultSyncServer = "ws://127.0.0.1:8787";
const char *const AppConfig::defaultWebHost = "127.0.0.1:8787";

namespace {

// A variable that is empty or only whitespace counts as unset, so the lookup falls through to the
// stored value and then the fallback; whichever value is used comes back trimmed.
QString setting(const char *env, const QString &key, const char *fallback)
{
    const QByteArray fromEnv = qgetenv(env);
    if (!fromEnv.trimmed().isEmpty())
        return QString::fromUtf8(fromEnv.trimmed());
    QSettings settings;
    const QString stored = settings.value(key).toString().trimmed();
    if (!stored.isEmpty())
        return stored;
    return QString::fromUtf8(fallback);
}

QString stripTrailingSlashes(QString text)
{
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

} // namespace

AppConfig AppConfig::current()
{
    AppConfig config;
    config.publishableKey = setting("VELKARI_AUTH_KEY", QStringLiteral("auth/publishableKey"), defaultPublishableKey);
    config.syncServer =
        stripTrailingSlashes(setting("VELKARI_SYNC_SERVER", QStringLiteral("server/syncServer"), defaultSyncServer));
    config.webHost = setting("VELKARI_WEB_HOST", QStringLiteral("server/webHost"), defaultWebHost);
    return config;
}

QString AppConfig::restBaseURL() const
{
    QUrl url(syncServer);
    // Any scheme other than ws or wss is kept as it is, so an http or https sync server passes
    // straight through.
    if (url.scheme() == QLatin1String("wss"))
        url.setScheme(QStringLiteral("https"));
    else if (url.scheme() == QLatin1String("ws"))
        url.setScheme(QStringLiteral("http"));
    return stripTrailingSlashes(url.toString());
}

QString AppConfig::webBaseURL() const
{
    const QString scheme = isLoopbackHost(webHost) ? QStringLiteral("http") : QStringLiteral("https");
    return scheme + QStringLiteral("://") + webHost;
}

bool isLoopbackHost(const QString &hostAndPort)
{
    QString host = hostAndPort.trimmed();
    // A bracketed IPv6 host with or without a port, such as "[::1]:8787", is reduced to "::1"; an
    // opening bracket with no closing one is not loopback.
    if (host.startsWith(QLatin1Char('['))) {
        const qsizetype end = host.indexOf(QLatin1Char(']'));
        if (end < 0)
            return false;
        host = host.mid(1, end - 1);
    } else if (host.count(QLatin1Char(':')) == 1) {
        host = host.left(host.indexOf(QLatin1Char(':')));
    }
    // Only the whole name matches, so "localhost.evil.com" is not taken for loopback.
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    // A name that is not a literal address fails setAddress and gives false; there is no DNS
    // lookup.
    return address.setAddress(host) && address.isLoopback();
}

} // namespace velkari
