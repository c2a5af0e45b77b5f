#pragma once

// Collaborator.h needs Project complete.
#include <Project.h>

#include <AuthManager.h>
#include <Collaborator.h>
#include <Presence.h>

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>

#include <optional>

namespace velkari {

// Who the collaborators card lists and how, decided without widgets.
namespace CollaboratorEntries {

// What the card is drawn from, read afresh each time any of it changes.
struct Sources {
    // The project's records in their stored order.
    QList<Collaborator *> records;
    // The room's other peers in the sync manager's order.
    QList<PresencePeer> peers;
    // User ids removed from the project, which presence must not bring back.
    QSet<QString> removed;
    std::optional<VelkariUser> user;
    // This application's own room connection is up.
    bool ownConnected = false;
    // The signed-in person owns the project (or nobody does).
    bool isOwner = false;
    // A REST client exists to tell the server about a removal.
    bool canReachServer = false;
    QDateTime now;
};

struct Entry {
    enum class Kind { own, collaborator, peer };
    Kind kind = Kind::own;
    QString initials;
    // The first line: a display name from another person, always shown as plain text.
    QString name;
    Presence presence = Presence::offline;
    std::optional<QDateTime> editedAt;
    std::optional<QDateTime> lastSeenAt;
    // The record of a collaborator row; the peer of a peer row.
    QPointer<Collaborator> record;
    std::optional<PresencePeer> peer;
    // A remove button is offered only where a removal can complete: the owner asks, and either a REST client can
    // tell the server about a person with a user id, or the record has no user id and its person left the room.
    bool removable = false;
};

// The signed-in user's row (when somebody is signed in), then the records that are not the user's own, then the
// peers matched by no record, not the user, and not removed. While the own connection is down, every record is
// offline and no peer is listed.
QList<Entry> entries(const Sources &sources);

// The record stands for the signed-in user: its e-mail (a user id for records made from presence) is the user's
// username or id.
bool isOwnRecord(const Collaborator *record, const std::optional<VelkariUser> &user);

// A record's presence: from the first peer it matches (active until 900 seconds after the last edit), else from
// the record's own connected flag.
Presence recordPresence(const Collaborator *record, const QList<PresencePeer> &peers, const QDateTime &now);

// The user's initials: from the display name as any name's, else the username's first two characters.
QString ownInitials(const VelkariUser &user);

// What a row's status line shows.
struct StatusLine {
    enum class Kind { none, activeNow, activeEdited, online, lastSeen };
    Kind kind = Kind::none;
    // "Edited 5 min ago" or "Last seen 2 hr ago" for the two kinds that carry a time.
    QString detail;
};
StatusLine statusLine(Presence presence, const std::optional<QDateTime> &editedAt,
                      const std::optional<QDateTime> &lastSeenAt, const QDateTime &now);

// How long until something the card shows changes by the clock alone (a time text, or a peer turning idle);
// nothing when nothing does.
std::optional<qint64> msecsUntilNextChange(const QList<Entry> &entries, const QDateTime &now);

} // namespace CollaboratorEntries
} // namespace velkari
