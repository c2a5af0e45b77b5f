/*
 * A peer is idle if it has never edited, or last edited idleAfterSeconds or more before now.
 */
#include "Presence.h"

namespace velkari {

bool PresencePeer::isIdleAt(const QDateTime &now) const
{
    if (!lastEditAt)
        return true;
    const double elapsed = double(lastEditAt->msecsTo(now)) / 1000.0;
    return elapsed >= idleAfterSeconds;
}

} // namespace velkari
