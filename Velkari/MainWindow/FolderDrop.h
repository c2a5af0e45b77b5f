#pragma once

#include <QStringList>

class QDropEvent;
class QMimeData;

namespace velkari::FolderDrop {

// The existing local folders among dropped items, in their order; files, remote URLs and paths that no longer exist
// are left out.
QStringList folders(const QMimeData *mime);

// Accepts a drag or a drop that carries at least one folder, always as a copy: the drop only reads the path, and the
// source must never take it as a move and delete its side. Answers whether it was accepted.
bool acceptAsCopy(QDropEvent *event);

} // namespace velkari::FolderDrop
