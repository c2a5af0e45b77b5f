#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace velkari {

// The time since `since` as one count of its largest unit, truncated: "42 sec", "5 min", "3 hr",
// "1 day", "12 days". A moment after `now` (another machine's clock) counts as no time at all.
QString elapsedTimeText(const QDateTime &since, const QDateTime &now);

// How long until elapsedTimeText(since, ...) reads differently, so that a view can keep the text
// current with one timer instead of polling.
qint64 msecsUntilElapsedTimeChanges(const QDateTime &since, const QDateTime &now);

// The project's "Last Edited" figure: the time since the last local edit, or "No edits".
QString lastEditedText(const std::optional<QDateTime> &lastLocalEditAt, const QDateTime &now);

// A collaborator's status line texts: "Edited 5 min ago", "Last seen 2 hr ago".
QString editedAgoText(const QDateTime &editedAt, const QDateTime &now);
QString lastSeenAgoText(const QDateTime &lastSeenAt, const QDateTime &now);

} // namespace velkari
