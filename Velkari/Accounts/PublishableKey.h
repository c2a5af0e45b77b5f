#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace velkari {

// The Frontend API origin that a publishable key names: "pk_test_" or "pk_live_" followed by the base64
// (standard or URL alphabet, padding optional) of the host and one trailing "$". Loopback hosts are reached
// over plain HTTP so the local server works; every other host only over HTTPS. None when the key is not
// well formed or its host is not a plain host name or address with an optional port.
std::optional<QUrl> frontendApiUrlFromPublishableKey(const QString &publishableKey);

// True for an id that may stand as one segment of a request path: 1 to 128 characters from A-Z, a-z, 0-9,
// "_" and "-". Ids reach paths from invite links, peers and servers; anything else could reach another
// endpoint ("..", "/", "?").
bool isSafePathSegment(const QString &id);

} // namespace velkari
