#include "AppConfig.h"

#include <QApplication>
#include <QLabel>
#include <QTextStream>

int main(int argc, char **argv)
{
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
