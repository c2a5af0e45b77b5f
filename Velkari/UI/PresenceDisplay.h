#pragma once

#include "ConnectionStatus.h"
#include "Presence.h"
#include "Theme.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace velkari {

// What the avatars and the connection badge show, decided without widgets.

// Active while the peer's last edit is less than 900 seconds old; connected otherwise, also when it never edited.
Presence peerPresence(const PresencePeer &peer, const QDateTime &now);

// Initials as drawn: at most two user-perceived characters, since they come from other people and must not
// spill out of their circle.
QString displayInitials(const QString &initials);

// "Active", "Connected" or "Offline".
QString presenceLabel(Presence presence);

// How one avatar looks for a presence.
struct AvatarStyle {
    SemanticColor fill;
    SemanticColor initials;
    // No dot when offline.
    std::optional<SemanticColor> dot;
};
AvatarStyle avatarStyle(Presence presence);

struct StackedAvatar {
    quint32 clientID = 0;
    QString initials;
    Presence presence = Presence::connected;
    bool operator==(const StackedAvatar &) const = default;
};

// The avatars a stack draws and the count of those that did not fit.
struct AvatarStackLayout {
    QList<StackedAvatar> avatars;
    // Present only when peers were left out; never capped.
    std::optional<int> hiddenCount;
    bool operator==(const AvatarStackLayout &) const = default;
};

// The first min(maxVisible, n) peers in the order given, and the rest as a count. A negative maxVisible counts
// as 0.
AvatarStackLayout avatarStackLayout(const QList<PresencePeer> &peers, int maxVisible, const QDateTime &now);

// "+" followed by the count.
QString overflowText(int hiddenCount);

// The connection badge's dot colour and caption.
struct BadgeStyle {
    SemanticColor color;
    QString caption;
};
BadgeStyle connectionBadgeStyle(const ConnectionStatus &status);
// A project's badge: a folder that is gone says so whatever its room's state, since nothing of it syncs.
BadgeStyle projectBadgeStyle(const ConnectionStatus &status, bool folderMissing);

} // namespace velkari
