#include "AppConfig.h"

#include <QApplication>
#include <QLabel>
#include <QTextStream>

#include <malloc.h>

int main(int argc, char **argv)
{
    // Syncing a folder passes through buffers of megabytes (updates, frames, file contents) that live briefly. With
    // a fixed threshold they are mapped and unmapped on their own and go straight back to the system when freed;
    // glibc's adaptive one would soon serve them from the heap, which keeps what it held at its largest.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Velkari"));
    QApplication::setApplicationName(QStringLiteral("Velkari"));

    const velkari::AppConfig config = velkari::AppConfig::current();
    QTextStream(stdout) << "Velkari: sync server " << config.syncServer << Qt::endl;

    QLabel window(QStringLiteral("Velkari\nSync server: %1").arg(config.syncServer));
    window.setTextFormat(Qt::PlainText);
    window.setAlignment(Qt::AlignCenter);
    window.setMinimumSize(360, 160);
    window.setWindowTitle(QStringLiteral("Velkari"));
    window.show();
    return QApplication::exec();
}
