/*
 * Turns the project's collaborator records, the room's presence peers and the signed-in user into
 * the rows the collaborators card lists. It also gives each row's status line and the delay until
 * some clock-driven text changes. entries builds the own row first, then the records that are not
 * the user's, then the peers no record covers, using isOwnRecord, recordPresence and ownInitials
 * along the way. statusLine and msecsUntilNextChange only read entries already built. A record
 * takes its presence from the first peer it matches, so the order of the peers decides which one
 * counts.
 */
#include "CollaboratorEntries.h"

#include <Collaborator.h>
#include <ElapsedTime.h>
#include <Graphemes.h>

#include <algorithm>

namespace velkari::CollaboratorEntries {

namespace {

Presence peerPresence(const PresencePeer &peer, const QDateTime &now)
{
    // A peer idle at `now` counts only as connected; any other peer is active.
    return peer.isIdleAt(now) ? Presence::connected : Presence::active;
}

// The pointer points into `peers`, so it is valid only while that list lives unchanged; nullptr
// when no peer matches.
const PresencePeer *firstMatch(const Collaborator *record, const QList<PresencePeer> &peers)
{
    for (const PresencePeer &peer : peers)
        if (record->matches(peer))
            return &peer;
    return nullptr;
}

bool hasUserId(const std::optional<QString> &id)
{
    // An empty id counts the same as no id at all.
    return id && !id->isEmpty();
}

} // namespace

bool isOwnRecord(const Collaborator *record, const std::optional<VelkariUser> &user)
{
    // With nobody signed in, or a record without an e-mail, no record is the user's own.
    if (!user || !record->email())
        return false;
    // The e-mail is compared with both the username and the id, so a record whose e-mail holds a
    // user id still matches.
    return *record->email() == user->username || *record->email() == user->id;
}

Presence recordPresence(const Collaborator *record, const QList<PresencePeer> &peers, const QDateTime &now)
{
    if (const PresencePeer *peer = firstMatch(record, peers))
        return peerPresence(*peer, now);
    // With no matching peer, a record can be connected or offline but never active.
    return record->isConnected() ? Presence::connected : Presence::offline;
}

QString ownInitials(const VelkariUser &user)
{
    if (user.displayName)
        return initialsOf(*user.displayName);
    // Without a display name, a username of "alice" gives "AL".
    return leadingGraphemes(user.username, 2).toUpper();
}

QList<Entry> entries(const Sources &sources)
{
    // Who is in the room is known only while this application is connected to it: until then nobody is shown
    // present, whatever a record's flag or the last peers said.
    const QList<PresencePeer> peers = sources.ownConnected ? sources.peers : QList<PresencePeer>();
    QList<Entry> result;
    if (sources.user) {
        Entry own;
        own.kind = Entry::Kind::own;
        own.initials = ownInitials(*sources.user);
        own.name = sources.user->displayName.value_or(sources.user->username);
        // The own row is never active, only connected or offline.
        own.presence = sources.ownConnected ? Presence::connected : Presence::offline;
        result.append(own);
    }

    for (Collaborator *record : sources.records) {
        if (!record || isOwnRecord(record, sources.user))
            continue;
        Entry entry;
        entry.kind = Entry::Kind::collaborator;
        entry.initials = record->initials();
        entry.name = record->displayName();
        // The explicit check is needed because recordPresence would otherwise fall back to the
        // record's connected flag even though `peers` is empty.
        entry.presence = sources.ownConnected ? recordPresence(record, peers, sources.now) : Presence::offline;
        // `peers` is empty while disconnected, so only a connected card shows an edit time.
        if (const PresencePeer *peer = firstMatch(record, peers))
            entry.editedAt = peer->lastEditAt;
        entry.lastSeenAt = record->lastSeenAt();
        entry.record = record;
        // A record without a user id whose person left (a peer that never signed in) exists only on this computer:
        // its owner removes it here. While that person is in the room, presence would bring the record straight back.
        entry.removable =
            sources.isOwner && (hasUserId(record->email()) ? sources.canReachServer : !firstMatch(record, peers));
        result.append(entry);
    }

    const std::optional<QString> userId =
        sources.user ? std::optional<QString>(sources.user->id) : std::optional<QString>();
    for (const PresencePeer &peer : peers) {
        const bool matched = std::any_of(sources.records.begin(), sources.records.end(),
                                         [&](const Collaborator *record) { return record && record->matches(peer); });
        // Skips a peer that a record already covers, that carries the signed-in user's id, or
        // whose user id was removed from the project.
        if (matched || peer.userID == userId || (peer.userID && sources.removed.contains(*peer.userID)))
            continue;
        Entry entry;
        entry.kind = Entry::Kind::peer;
        entry.initials = peer.initials;
        entry.name = peer.displayName;
        entry.presence = peerPresence(peer, sources.now);
        entry.editedAt = peer.lastEditAt;
        entry.peer = peer;
        // A peer without a user id is never offered for removal.
        entry.removable = sources.isOwner && sources.canReachServer && hasUserId(peer.userID);
        result.append(entry);
    }
    return result;
}

StatusLine statusLine(Presence presence, const std::optional<QDateTime> &editedAt,
                      const std::optional<QDateTime> &lastSeenAt, const QDateTime &now)
{
    switch (presence) {
    case Presence::active:
        if (editedAt)
            return {StatusLine::Kind::activeEdited, editedAgoText(*editedAt, now)};
        return {StatusLine::Kind::activeNow, {}};
    case Presence::connected:
        return {StatusLine::Kind::online, {}};
    case Presence::offline:
        if (lastSeenAt)
            return {StatusLine::Kind::lastSeen, lastSeenAgoText(*lastSeenAt, now)};
        return {};
    }
    // Reached only if `presence` holds a value outside the three cases.
    return {};
}

std::optional<qint64> msecsUntilNextChange(const QList<Entry> &entries, const QDateTime &now)
{
    std::optional<qint64> soonest;
    // The first call seeds `soonest` with its own value; each later call keeps the smaller one.
    const auto consider = [&](qint64 msecs) { soonest = std::min(soonest.value_or(msecs), msecs); };
    for (const Entry &entry : entries) {
        const StatusLine line = statusLine(entry.presence, entry.editedAt, entry.lastSeenAt, now);
        if (line.kind == StatusLine::Kind::activeEdited)
            consider(msecsUntilElapsedTimeChanges(*entry.editedAt, now));
        if (line.kind == StatusLine::Kind::lastSeen)
            consider(msecsUntilElapsedTimeChanges(*entry.lastSeenAt, now));
        // An active person turns idle 900 seconds after the last edit.
        if (entry.presence == Presence::active && entry.editedAt)
            consider(std::max<qint64>(
                1, now.msecsTo(entry.editedAt->addMSecs(qint64(PresencePeer::idleAfterSeconds * 1000)))));
    }
    // Example: an active entry edited 600 seconds ago turns idle in 900 - 600 = 300 seconds, so
    // 300000 ms is considered. The floor of 1 keeps an overdue change positive.
    return soonest;
}

} // namespace velkari::CollaboratorEntries
