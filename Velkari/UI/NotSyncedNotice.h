#pragma once

#include <NotSyncedFile.h>

#include <QString>

namespace velkari::NotSyncedNotice {

// What a project's views say about the files its room does not get, decided without widgets.

// One sentence per reason, the files too large first, each naming the first `namesShown` files and counting the
// rest: "1 file is larger than 24 MB and is not synced: big.bin". Empty when nothing is left out.
QString text(const NotSyncedFiles &files, int namesShown = 3);

// Every file left out in full, one per line with its size or why it cannot be read, for a tooltip.
QString list(const NotSyncedFiles &files);

} // namespace velkari::NotSyncedNotice
