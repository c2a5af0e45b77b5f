/*
 * Separates transport failures from HTTP-status errors, and detects an answer whose body fell
 * short of its stated length.
 */
#include "HttpAnswer.h"

namespace velkari {

bool isTransportFailure(QNetworkReply::NetworkError error)
{
    // Qt numbers its transport errors below ContentAccessDenied, where the HTTP-derived codes
    // begin. NoError is excluded, so a clean reply reads false.
    return error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
}

bool isCutShort(const QNetworkReply &reply, const QByteArray &body)
{
    const QByteArray encoding = reply.rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity")
        return false;
    // A transfer coding overrides any length the answer also states.
    if (!reply.hasRawHeader("Content-Length") || reply.hasRawHeader("Transfer-Encoding"))
        return false;
    bool valid = false;
    const qlonglong announced = reply.rawHeader("Content-Length").trimmed().toLongLong(&valid);
    // A Content-Length that does not parse as a number counts as not cut short.
    return valid && announced > body.size();
}

} // namespace velkari
