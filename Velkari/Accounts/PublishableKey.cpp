/*
 * Turns a publishable key into the Frontend API origin, and checks ids before they are placed into
 * request paths. The text after the prefix is base64-decoded with or without padding. It must end
 * in exactly one '$', and what precedes it must match a strict host pattern before a URL is built
 * from it.
 */
#include "PublishableKey.h"

#include "AppConfig.h"

#include <QByteArray>
#include <QRegularExpression>

namespace velkari {

namespace {

std::optional<QByteArray> decodeBase64Lenient(QByteArray text)
{
    // Padding is dropped here, and OmitTrailingEquals is used, so padded and unpadded keys decode
    // alike. A key made only of '=' becomes empty and yields none.
    while (text.endsWith('='))
        text.chop(1);
    if (text.isEmpty())
        return std::nullopt;
    // The alphabet is chosen by the presence of '-' or '_'. A key that mixes those with '+' or '/'
    // aborts decoding and yields none.
    const bool urlAlphabet = text.contains('-') || text.contains('_');
    const auto options = (urlAlphabet ? QByteArray::Base64UrlEncoding : QByteArray::Base64Encoding) |
                         QByteArray::AbortOnBase64DecodingErrors | QByteArray::OmitTrailingEquals;
    const auto result = QByteArray::fromBase64Encoding(text, options);
    if (result.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        return std::nullopt;
    return result.decoded;
}

} // namespace

std::optional<QUrl> frontendApiUrlFromPublishableKey(const QString &publishableKey)
{
    const QString key = publishableKey.trimmed();
    QString encoded;
    for (const QLatin1String prefix : {QLatin1String("pk_test_"), QLatin1String("pk_live_")}) {
        if (key.startsWith(prefix))
            encoded = key.mid(prefix.size());
    }
    // Neither prefix matched, or nothing follows the prefix.
    if (encoded.isEmpty())
        return std::nullopt;
    const auto decoded = decodeBase64Lenient(encoded.toLatin1());
    if (!decoded)
        return std::nullopt;
    const QString text = QString::fromUtf8(*decoded);
    // "host$" passes; "a$b$" and "host" are rejected.
    if (!text.endsWith(QLatin1Char('$')) || text.count(QLatin1Char('$')) != 1)
        return std::nullopt;
    const QString host = text.chopped(1);
    // A host name or IPv4 address, or a bracketed IPv6 address, with an optional port: nothing that could
    // carry a path, user info or query into the base URL.
    static const QRegularExpression hostPattern(
        QStringLiteral(R"(\A(?:[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?|\[[0-9A-Fa-f:.]+\])(?::[0-9]{1,5})?\z)"));
    // The \A and \z anchors make a trailing newline fail the match, which a '$' anchor would let
    // through.
    if (host.isEmpty() || !hostPattern.match(host).hasMatch())
        return std::nullopt;
    const QString scheme = isLoopbackHost(host) ? QStringLiteral("http") : QStringLiteral("https");
    // StrictMode rejects anything the pattern let through that QUrl still cannot parse cleanly.
    QUrl url(scheme + QStringLiteral("://") + host, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

bool isSafePathSegment(const QString &id)
{
    // Anchored the same way, so "abc\n" does not pass as "abc".
    static const QRegularExpression pattern(QStringLiteral(R"(\A[A-Za-z0-9_-]{1,128}\z)"));
    return pattern.match(id).hasMatch();
}

} // namespace velkari
