#pragma once

#include <QDateTime>
#include <QString>

#include <compare>
#include <optional>

namespace velkari {

// A remote participant of a project's room, as its awareness state announced it.
struct PresencePeer {
    quint32 clientID = 0;
    std::optional<QString> userID;
    QString displayName;
    QString initials;
    std::optional<QDateTime> lastEditAt;
    QDateTime lastUpdatedAt;

    // How long after its last edit a peer counts as idle.
    static constexpr double idleAfterSeconds = 900.0;

    quint32 id() const { return clientID; }
    // Read against the clock each time, so a peer turns idle by itself.
    bool isIdle() const { return isIdleAt(QDateTime::currentDateTimeUtc()); }
    bool isIdleAt(const QDateTime &now) const;

    friend bool operator==(const PresencePeer &, const PresencePeer &) = default;
};

// How a person shows up: ordered active < connected < offline.
enum class Presence { active, connected, offline };

} // namespace velkari
