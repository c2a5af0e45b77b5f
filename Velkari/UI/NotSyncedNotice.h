#pragma once

#include <NotSyncedFile.h>

#include <QString>

namespace velkari::NotSyncedNotice {

// What a project's views say about the files its room does not get, decided without widgets.

// One sentence per reason (too large, unreadable, then names that cannot be synced), each naming the first
// `namesShown` files and counting the rest: "1 file is larger than 24 MB and is not synced: big.bin". A folder left
// out by its name counts as one folder: "1 file and 1 folder have names that cannot be synced: a\b, x/". Empty when
// nothing is left out.
QString text(const NotSyncedFiles &files, int namesShown = 3);

// Every file left out in full, one per line with its size or why it is left out, for a tooltip.
QString list(const NotSyncedFiles &files);

} // namespace velkari::NotSyncedNotice
