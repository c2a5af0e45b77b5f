#pragma once

#include <QByteArray>
#include <QNetworkReply>

namespace velkari {

// Connection, TLS, timeout and proxy failures, as opposed to the error codes Qt derives from an HTTP status.
bool isTransportFailure(QNetworkReply::NetworkError error);

// True when the answer announced a length its body never reached. Qt's HTTP reader takes a connection
// closed right after a partial body for the end of an answer without a length, and then reports no error,
// so the length is checked here. A compressed answer (which Qt inflates) is not measured.
bool isCutShort(const QNetworkReply &reply, const QByteArray &body);

} // namespace velkari
