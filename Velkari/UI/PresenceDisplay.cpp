/*
 * Turns presence peers and connection states into what avatars and badges show. It covers presence
 * from the age of a peer's last edit, trimmed initials, labels, semantic colours, and which peers
 * fit in a stack. Apart from translation lookups the functions depend only on their arguments, so
 * views and tests get the same answers from the same input.
 */
#include "PresenceDisplay.h"

#include "Graphemes.h"

#include <QCoreApplication>

namespace velkari {

Presence peerPresence(const PresencePeer &peer, const QDateTime &now)
{
    // An invalid timestamp is treated the same as a missing one.
    if (!peer.lastEditAt || !peer.lastEditAt->isValid())
        return Presence::connected;
    const qint64 ageMs = peer.lastEditAt->msecsTo(now);
    // msecsTo is positive when the edit lies before `now`. An edit stamped after `now` gives a
    // negative age and so counts as active, and an age of exactly the threshold counts as
    // connected.
    return ageMs < qint64(PresencePeer::idleAfterSeconds * 1000) ? Presence::active : Presence::connected;
}

QString displayInitials(const QString &initials)
{
    return leadingGraphemes(initials, 2);
}

QString presenceLabel(Presence presence)
{
    switch (presence) {
    case Presence::active:
        return QCoreApplication::translate("Presence", "Active");
    case Presence::connected:
        return QCoreApplication::translate("Presence", "Connected");
    case Presence::offline:
        return QCoreApplication::translate("Presence", "Offline");
    }
    // Reached only for a value outside the enumerators.
    return {};
}

AvatarStyle avatarStyle(Presence presence)
{
    switch (presence) {
    case Presence::active:
        return {SemanticColor::blue, SemanticColor::primary, SemanticColor::green};
    case Presence::connected:
        return {SemanticColor::blue, SemanticColor::primary, SemanticColor::blue};
    case Presence::offline:
        return {SemanticColor::grey, SemanticColor::secondary, std::nullopt};
    }
    return {SemanticColor::grey, SemanticColor::secondary, std::nullopt};
}

AvatarStackLayout avatarStackLayout(const QList<PresencePeer> &peers, int maxVisible, const QDateTime &now)
{
    // Example: 5 peers with maxVisible 3 give three avatars and hiddenCount 2, and maxVisible 0
    // gives no avatars and hiddenCount 5. With no peers, hiddenCount stays empty.
    const qsizetype visible = qMin<qsizetype>(qMax(0, maxVisible), peers.size());
    AvatarStackLayout layout;
    for (qsizetype i = 0; i < visible; ++i) {
        const PresencePeer &peer = peers.at(i);
        layout.avatars.append({peer.clientID, displayInitials(peer.initials), peerPresence(peer, now)});
    }
    if (peers.size() > visible)
        layout.hiddenCount = int(peers.size() - visible);
    return layout;
}

QString overflowText(int hiddenCount)
{
    return QCoreApplication::translate("PresenceAvatarStack", "+%1").arg(hiddenCount);
}

BadgeStyle connectionBadgeStyle(const ConnectionStatus &status)
{
    switch (status.kind) {
    case ConnectionStatus::Kind::connected:
        return {SemanticColor::green, QCoreApplication::translate("ConnectionStatusBadge", "Connected")};
    case ConnectionStatus::Kind::connecting:
        return {SemanticColor::yellow, QCoreApplication::translate("ConnectionStatusBadge", "Connecting...")};
    case ConnectionStatus::Kind::disconnected:
        return {SemanticColor::secondary, QCoreApplication::translate("ConnectionStatusBadge", "Disconnected")};
    case ConnectionStatus::Kind::error:
        return {SemanticColor::red, QCoreApplication::translate("ConnectionStatusBadge", "Error: ") + status.message};
    }
    return {SemanticColor::secondary, QString()};
}

BadgeStyle projectBadgeStyle(const ConnectionStatus &status, bool folderMissing)
{
    // HealthStyle holds the label before the colour, so the fields are put into BadgeStyle's order
    // here.
    if (folderMissing) {
        // Said as the project's status says it.
        const HealthStyle style = Theme::healthStyle(SyncHealth::folderMissing);
        return {style.color, style.label};
    }
    return connectionBadgeStyle(status);
}

} // namespace velkari
