/*
 * Reduces a drag-and-drop payload to existing local folder paths, and accepts a drag or drop only
 * when there is such a folder and a copy is allowed.
 */
#include "FolderDrop.h"

#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

namespace velkari::FolderDrop {

QStringList folders(const QMimeData *mime)
{
    QStringList result;
    if (!mime || !mime->hasUrls())
        return result;
    for (const QUrl &url : mime->urls()) {
        if (!url.isLocalFile())
            continue;
        const QFileInfo info(url.toLocalFile());
        if (info.exists() && info.isDir())
            result.append(info.absoluteFilePath());
    }
    return result;
}

bool acceptAsCopy(QDropEvent *event)
{
    // The event is also refused when the source offers no copy action, even if it carries folders.
    if (folders(event->mimeData()).isEmpty() || !(event->possibleActions() & Qt::CopyAction)) {
        event->ignore();
        return false;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    return true;
}

} // namespace velkari::FolderDrop
