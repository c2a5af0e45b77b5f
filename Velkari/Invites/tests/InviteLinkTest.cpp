/*
 * Tests the invite-link functions: parsing both link forms, refusing room IDs outside the allowed
 * pattern, building the web form, trimming a typed address and building a mailto URL. Most tests
 * are tables run through the real functions against the web host "velkari.app". The round-trip
 * test feeds the output of inviteWebLink back into parseInviteLink. The mail test decodes the
 * mailto URL with readMailto, splitting it by hand the way a mail client would, so any injected
 * recipient or header shows up as an extra field.
 */
#include "InviteLink.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <ostream>

using namespace velkari;

namespace velkari {
// GoogleTest finds this printer by argument-dependent lookup, so it must sit in Invite's
// namespace. Failure messages then show the room ID and name.
void PrintTo(const Invite &invite, std::ostream *os)
{
    *os << "{" << invite.roomID.toStdString() << ", \"" << invite.name.toStdString() << "\"}";
}
} // namespace velkari

namespace {

// The host has no port, so a link naming a port never matches it.
const QString webHost = QStringLiteral("velkari.app");

struct ParseCase {
    const char *link;
    std::optional<Invite> expected; // none: refused
    // The default applies only to refused rows. Every refused row in the parse table is a noRoomID
    // case.
    InviteLinkError::Code error = InviteLinkError::noRoomID;
};

Invite invite(const char *room, const QString &name)
{
    return {QString::fromUtf8(room), name};
}

TEST(InviteLinkTest, ReadsBothFormsAsTheLinkTableSays)
{
    const QString room = QStringLiteral("project-1a2b3c4d");
    // Traced outcomes: "?name" without "=" falls back to the room ID as the name, while "?name="
    // gives an empty name. The first of two name items wins, and "+" stays a plus sign.
    // "/invite//room" skips the empty segment, and a trailing "/extra" is ignored.
    // "join/?name=Docs" strips to an empty path and is refused. The web host matches
    // case-insensitively and under any scheme, even "velkari", but a port turns it into another
    // host. The mailto link has no host, so it never matches.
    const ParseCase cases[] = {
        {"velkari://join/project-1a2b3c4d?name=Design%20Docs",
         invite("project-1a2b3c4d", QStringLiteral("Design Docs"))},
        {"velkari://join/project-1a2b3c4d", invite("project-1a2b3c4d", room)},
        {"velkari://join/project-1a2b3c4d?name=", invite("project-1a2b3c4d", QString())},
        {"velkari://join/project-1a2b3c4d?name", invite("project-1a2b3c4d", room)},
        {"velkari://join/project-1a2b3c4d?other=x&name=First&name=Second", invite("project-1a2b3c4d", "First")},
        {"velkari://join/project-1a2b3c4d?name=1+1", invite("project-1a2b3c4d", QStringLiteral("1+1"))},
        {"velkari://join/project-1a2b3c4d/", invite("project-1a2b3c4d", room)},
        {"velkari://join", std::nullopt},
        {"velkari://join/", std::nullopt},
        {"velkari://join/?name=Docs", std::nullopt},
        {"velkari://open/project-1a2b3c4d", std::nullopt},
        {"VELKARI2://join/project-1a2b3c4d", std::nullopt},
        {"https://velkari.app/invite/project-1a2b3c4d?name=Design%20Docs",
         invite("project-1a2b3c4d", QStringLiteral("Design Docs"))},
        {"https://velkari.app/invite/project-1a2b3c4d/extra", invite("project-1a2b3c4d", room)},
        {"https://velkari.app/invite//project-1a2b3c4d", invite("project-1a2b3c4d", room)},
        {"https://VELKARI.app/invite/project-1a2b3c4d", invite("project-1a2b3c4d", room)},
        {"https://velkari.app/invite", std::nullopt},
        {"https://velkari.app/invite/", std::nullopt},
        {"https://velkari.app/join/project-1a2b3c4d", std::nullopt},
        {"https://velkari.app/x/invite/project-1a2b3c4d", std::nullopt},
        {"https://elsewhere.example/invite/project-1a2b3c4d", std::nullopt},
        {"https://velkari.app.elsewhere.example/invite/project-1a2b3c4d", std::nullopt},
        {"https://velkari.app:8443/invite/project-1a2b3c4d", std::nullopt},
        {"velkari://velkari.app/invite/project-1a2b3c4d", invite("project-1a2b3c4d", room)},
        {"http://velkari.app/invite/project-1a2b3c4d", invite("project-1a2b3c4d", room)},
        {"mailto:someone@velkari.app", std::nullopt},
        {"", std::nullopt},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.link);
        const ParsedInviteLink parsed = parseInviteLink(QUrl(QString::fromUtf8(c.link)), webHost);
        EXPECT_EQ(parsed.invite, c.expected);
        // Exactly one of the invite and the error is set.
        EXPECT_EQ(parsed.error.has_value(), !c.expected.has_value());
        if (parsed.error) {
            EXPECT_EQ(parsed.error->code(), c.error);
            // Each error code must map to a readable sentence.
            EXPECT_FALSE(parsed.error->description().isEmpty());
        }
    }
}

TEST(InviteLinkTest, TheWebHostIsMatchedWithItsPort)
{
    const QString localHost = QStringLiteral("127.0.0.1:8787");
    // With a port configured, only that exact port matches. Both the bare address and port 9999
    // are refused.
    EXPECT_EQ(parseInviteLink(QUrl(QStringLiteral("http://127.0.0.1:8787/invite/project-1?name=A")), localHost).invite,
              invite("project-1", QStringLiteral("A")));
    EXPECT_FALSE(parseInviteLink(QUrl(QStringLiteral("http://127.0.0.1/invite/project-1")), localHost).invite);
    EXPECT_FALSE(parseInviteLink(QUrl(QStringLiteral("http://127.0.0.1:9999/invite/project-1")), localHost).invite);
}

// A room id reaches request paths and log lines; whatever could lead elsewhere is refused, and the
// refusal says why.
TEST(InviteLinkTest, RefusesRoomIDsThatAreNotPlainIDs)
{
    // 129 characters: one more than the pattern allows.
    const QString tooLong = QStringLiteral("velkari://join/") + QString(129, QLatin1Char('a'));
    // The path is percent-decoded before it is checked. Encoded slashes, dots, a line break, a
    // "?", a space, a non-ASCII letter and a NUL therefore all reach the pattern and fail it with
    // invalidRoomID, not noRoomID.
    const QStringList links = {
        QStringLiteral("velkari://join/..%2F..%2F.ssh?name=x"),
        QStringLiteral("velkari://join/.."),
        QStringLiteral("https://velkari.app/invite/%2E%2E"),
        QStringLiteral("https://velkari.app/invite/..%2Fapi%2Fusers%2Fme"),
        QStringLiteral("velkari://join/room%0Aforged%20line"),
        QStringLiteral("velkari://join/room%3Fx=1"),
        QStringLiteral("velkari://join/project%20x"),
        QStringLiteral("velkari://join/proj%C3%A9t"),
        QStringLiteral("velkari://join/%00"),
        tooLong,
    };
    for (const QString &link : links) {
        SCOPED_TRACE(link.toStdString());
        const ParsedInviteLink parsed = parseInviteLink(QUrl(link), webHost);
        EXPECT_FALSE(parsed.invite);
        ASSERT_TRUE(parsed.error);
        EXPECT_EQ(parsed.error->code(), InviteLinkError::invalidRoomID);
    }
    // 128 characters is the upper bound and is still accepted.
    const QString longest = QStringLiteral("velkari://join/") + QString(128, QLatin1Char('a'));
    EXPECT_TRUE(parseInviteLink(QUrl(longest), webHost).invite);
    // Upper case, lower case, digits, "-" and "_" together.
    EXPECT_TRUE(parseInviteLink(QUrl(QStringLiteral("velkari://join/A-z_09")), webHost).invite);
}

TEST(InviteLinkTest, ProducesTheWebForm)
{
    // A space becomes %20, never "+".
    EXPECT_EQ(inviteWebLink(webHost, QStringLiteral("project-1a2b3c4d"), QStringLiteral("Design Docs")),
              QStringLiteral("https://velkari.app/invite/project-1a2b3c4d?name=Design%20Docs"));
    // The local server is reached over plain HTTP.
    EXPECT_EQ(inviteWebLink(QStringLiteral("127.0.0.1:8787"), QStringLiteral("project-1"), QStringLiteral("A")),
              QStringLiteral("http://127.0.0.1:8787/invite/project-1?name=A"));
    // Query characters that cannot change the item stay; "&", "=" and "+" are encoded.
    EXPECT_EQ(inviteWebLink(webHost, QStringLiteral("p"), QStringLiteral("a!$'()*,;:@/?b")),
              QStringLiteral("https://velkari.app/invite/p?name=a!$'()*,;:@/?b"));
    // "&" becomes %26, "=" becomes %3D and "+" becomes %2B. The quote, the space and the non-ASCII
    // letter are encoded too.
    EXPECT_EQ(inviteWebLink(webHost, QStringLiteral("p"), QStringLiteral("R&D=1+1 \"q\" é")),
              QStringLiteral("https://velkari.app/invite/p?name=R%26D%3D1%2B1%20%22q%22%20%C3%A9"));
}

TEST(InviteLinkTest, EveryNameSurvivesTheRoundTrip)
{
    // Each name probes a way a query can be misread. "&", "=" and "+" could split or change the
    // item, "name=x&name=y" could forge a second item, and "%41" must not be decoded twice. "#"
    // could start a fragment, and the surrounding spaces must survive because parsing does not
    // trim. The empty name must come back empty, not as the room ID.
    const QStringList names = {
        QStringLiteral("Design Docs"),
        QStringLiteral("R&D"),
        QStringLiteral("a=b"),
        QStringLiteral("1+1"),
        QStringLiteral("name=x&name=y"),
        QStringLiteral("  spaced  out "),
        QStringLiteral("say \"hi\" and 'bye'"),
        QStringLiteral("50% done %41"),
        QStringLiteral("a#b"),
        QStringLiteral("/slash?query"),
        QStringLiteral("Проект"),
        QStringLiteral("设计文档"),
        QStringLiteral("Fête 🎉"),
        QStringLiteral("tab\there"),
        QString(),
    };
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        const QString link = inviteWebLink(webHost, QStringLiteral("project-1a2b3c4d"), name);
        EXPECT_EQ(parseInviteLink(QUrl(link), webHost).invite, invite("project-1a2b3c4d", name));
    }
}

// The no-break space, the ideographic space and the em space are all in QChar's space-separator
// category, so they are trimmed like spaces. A trailing line break and inner spaces stay.
TEST(InviteLinkTest, TrimsOnlySpacesAndTabsAroundTheAddress)
{
    const struct {
        QString typed;
        QString trimmed;
    } cases[] = {
        {QStringLiteral("ann@example.com"), QStringLiteral("ann@example.com")},
        {QStringLiteral(" \tann@example.com\t "), QStringLiteral("ann@example.com")},
        {QStringLiteral("\u00a0ann@example.com\u3000"), QStringLiteral("ann@example.com")},
        {QStringLiteral(" \t \u2003"), QString()},
        {QStringLiteral("ann@example.com\n"), QStringLiteral("ann@example.com\n")},
        {QStringLiteral("a nn@example.com"), QStringLiteral("a nn@example.com")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(trimmedInviteAddress(c.typed), c.trimmed) << c.typed.toStdString();
}

// The mail's fields as a mail client reads them: the recipient and each query item, decoded.
struct MailFields {
    QString to;
    QStringList keys;
    QString subject;
    QString body;
};

// The URL is split by hand at the first "?" and then at each "&", so an unencoded "?" or "&" in
// the address would shorten the recipient or add keys.
MailFields readMailto(const QUrl &url)
{
    MailFields fields;
    const QByteArray encoded = url.toEncoded();
    EXPECT_TRUE(encoded.startsWith("mailto:")) << encoded.toStdString();
    const QByteArray rest = encoded.mid(7);
    const qsizetype question = rest.indexOf('?');
    fields.to = QUrl::fromPercentEncoding(rest.left(question));
    for (const QByteArray &item : rest.mid(question + 1).split('&')) {
        const qsizetype equals = item.indexOf('=');
        const QString key = QString::fromLatin1(item.left(equals));
        // Each item is split at its first "=". The value is decoded separately from the key.
        const QString value = QUrl::fromPercentEncoding(item.mid(equals + 1));
        fields.keys.append(key);
        if (key == QLatin1String("subject"))
            fields.subject = value;
        else if (key == QLatin1String("body"))
            fields.body = value;
    }
    return fields;
}

TEST(InviteLinkTest, TheMailCarriesTheLinkAndNothingElseLeaksIntoItsHeaders)
{
    // The project name holds "&", quotes and "?body=x", all of which must stay inside the subject
    // and body.
    const QString name = QStringLiteral("R&D \"Q3\" ?body=x");
    const QString link = inviteWebLink(webHost, QStringLiteral("project-1a2b3c4d"), name);
    const struct {
        QString address;
    } addresses[] = {
        {QStringLiteral("ann@example.com")},
        {QStringLiteral("ann@example.com?bcc=eve@example.com")},
        {QStringLiteral("ann@example.com,eve@example.com")},
        {QStringLiteral("ann@example.com&cc=eve@example.com")},
        {QStringLiteral("ann@example.com\r\nBcc: eve@example.com")},
        {QStringLiteral("änn#1@exämple.com")},
    };
    for (const auto &c : addresses) {
        SCOPED_TRACE(c.address.toStdString());
        const QUrl url = inviteMailtoURL(c.address, name, link);
        ASSERT_TRUE(url.isValid()) << url.errorString().toStdString();
        const MailFields fields = readMailto(url);
        EXPECT_EQ(fields.to, c.address);
        EXPECT_FALSE(fields.to.isEmpty());
        // Exactly "subject" then "body": any injected header would show up here as an extra key.
        EXPECT_EQ(fields.keys, (QStringList{QStringLiteral("subject"), QStringLiteral("body")}));
        EXPECT_TRUE(fields.subject.contains(name));
        EXPECT_TRUE(fields.body.contains(link));
        // A comma separates recipients in a mailto URL, so none may appear unencoded.
        EXPECT_FALSE(url.toEncoded().contains(','));
    }
    // A line break in the name stays out of the subject, which is a header line.
    const QString twoLines = QStringLiteral("Plans\r\nBcc: eve@example.com");
    const MailFields broken =
        readMailto(inviteMailtoURL(QStringLiteral("ann@example.com"), twoLines, inviteWebLink(webHost, "p", twoLines)));
    // CR and LF are each control characters, so each becomes a space. That gives the two spaces
    // between "Plans" and "Bcc".
    EXPECT_EQ(broken.subject, QStringLiteral("Join \"Plans  Bcc: eve@example.com\" on Velkari"));
    EXPECT_EQ(broken.keys, (QStringList{QStringLiteral("subject"), QStringLiteral("body")}));

    // The link read out of the mail still names the project.
    const MailFields fields = readMailto(inviteMailtoURL(QStringLiteral("ann@example.com"), name, link));
    const qsizetype start = fields.body.indexOf(QStringLiteral("https://"));
    const QString linkInMail = fields.body.mid(start).section(QStringLiteral("\r\n"), 0, 0);
    EXPECT_EQ(parseInviteLink(QUrl(linkInMail), webHost).invite, invite("project-1a2b3c4d", name));
}

} // namespace
