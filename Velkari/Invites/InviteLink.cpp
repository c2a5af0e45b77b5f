#include "InviteLink.h"

#include "AppConfig.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringList>

namespace velkari {

namespace {

const QLatin1String customScheme("velkari");
const QLatin1String customHost("join");
const QLatin1String webInvitePath("invite");

bool isValidRoomID(const QString &roomID)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{1,128}")));
    return pattern.match(roomID).hasMatch();
}

// The path as its components, percent-decoded: "/" first for an absolute path, then every
// non-empty segment, so "/invite//x/" reads as "/", "invite", "x".
QStringList pathComponents(const QUrl &url)
{
    const QString path = url.path(QUrl::FullyEncoded);
    QStringList components;
    if (path.startsWith(QLatin1Char('/')))
        components.append(QStringLiteral("/"));
    for (const QString &segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        components.append(QUrl::fromPercentEncoding(segment.toUtf8()));
    return components;
}

// The first "name" item of the query. Absent without a query, without such an item, or for an item
// without "="; "name=" gives the empty name. A "+" stays a plus sign: it never meant a space here.
std::optional<QString> nameItem(const QUrl &url)
{
    if (!url.hasQuery())
        return std::nullopt;
    const QString query = url.query(QUrl::FullyEncoded);
    for (const QString &item : query.split(QLatin1Char('&'))) {
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        const QString key = equals < 0 ? item : item.left(equals);
        if (QUrl::fromPercentEncoding(key.toUtf8()) != QLatin1String("name"))
            continue;
        if (equals < 0)
            return std::nullopt;
        return QUrl::fromPercentEncoding(item.mid(equals + 1).toUtf8());
    }
    return std::nullopt;
}

// Host and port as the link names them, without any user name or password.
QString hostAndPort(const QUrl &url)
{
    QUrl plain = url;
    plain.setUserInfo(QString());
    return plain.authority(QUrl::FullyEncoded);
}

QString encodedComponent(const QString &text, const QByteArray &keep = {})
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, keep));
}

} // namespace

QString InviteLinkError::description() const
{
    switch (code_) {
    case noRoomID:
        return QCoreApplication::translate("InviteLink", "No roomID parsed from URL");
    case invalidRoomID:
        return QCoreApplication::translate("InviteLink",
                                           "This invite link is not valid: a project's room ID is 1 to 128 letters, "
                                           "digits, \"-\" or \"_\".");
    }
    return {};
}

ParsedInviteLink parseInviteLink(const QUrl &url, const QString &webHost)
{
    std::optional<QString> roomID;
    const QStringList components = pathComponents(url);

    if (url.scheme() == customScheme && url.host(QUrl::FullyEncoded) == customHost) {
        if (components.size() > 1) {
            roomID = components.at(1);
        } else {
            QString path = url.path(QUrl::FullyEncoded);
            while (path.startsWith(QLatin1Char('/')))
                path.remove(0, 1);
            while (path.endsWith(QLatin1Char('/')))
                path.chop(1);
            roomID = path;
        }
    }
    if (!url.host().isEmpty() && hostAndPort(url).compare(webHost.trimmed(), Qt::CaseInsensitive) == 0 &&
        components.size() > 2 && components.at(1) == webInvitePath) {
        roomID = components.at(2);
    }

    if (!roomID || roomID->isEmpty())
        return {std::nullopt, InviteLinkError(InviteLinkError::noRoomID)};
    if (!isValidRoomID(*roomID))
        return {std::nullopt, InviteLinkError(InviteLinkError::invalidRoomID)};
    return {Invite{*roomID, nameItem(url).value_or(*roomID)}, std::nullopt};
}

QString Invite::quotedName() const
{
    return hasName() ? QStringLiteral("\"%1\"").arg(name) : QStringLiteral("this project");
}

QString inviteWebLink(const QString &webHost, const QString &roomID, const QString &name)
{
    const QString scheme = isLoopbackHost(webHost) ? QStringLiteral("http") : QStringLiteral("https");
    // The query characters of RFC 3986 stay as they are, except the three that would end or change
    // the item when the link is read back: "&", "=" and "+".
    const QString encodedName = encodedComponent(name, "!$'()*,;:@/?");
    return scheme + QStringLiteral("://") + webHost.trimmed() + QStringLiteral("/invite/") + encodedComponent(roomID) +
           QStringLiteral("?name=") + encodedName;
}

QString trimmedInviteAddress(const QString &address)
{
    const auto isBlank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
    qsizetype start = 0;
    qsizetype end = address.size();
    while (start < end && isBlank(address.at(start)))
        ++start;
    while (end > start && isBlank(address.at(end - 1)))
        --end;
    return address.mid(start, end - start);
}

QUrl inviteMailtoURL(const QString &address, const QString &projectName, const QString &link)
{
    // A subject is one header line: a line break from the name must not start another header.
    QString oneLineName = projectName;
    for (QChar &c : oneLineName)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    const QString subject = QCoreApplication::translate("InviteLink", "Join \"%1\" on Velkari").arg(oneLineName);
    QString body = QCoreApplication::translate("InviteLink", "You're invited to collaborate on \"%1\" in Velkari.\n"
                                                             "Open this link to join:\n\n%2\n")
                       .arg(projectName, link);
    // Mail wants CR LF between lines.
    body.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    // "@" is the only character an address keeps unencoded: a "?", "&" or "," in it would start
    // headers or add recipients.
    const QString encoded = QStringLiteral("mailto:") + encodedComponent(address, "@") + QStringLiteral("?subject=") +
                            encodedComponent(subject) + QStringLiteral("&body=") + encodedComponent(body);
    return QUrl::fromEncoded(encoded.toLatin1(), QUrl::StrictMode);
}

} // namespace velkari
