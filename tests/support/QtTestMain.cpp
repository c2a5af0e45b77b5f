#include "ThreadExit.h"

#include <QApplication>
#include <gtest/gtest.h>

// Runs GoogleTest inside a QApplication so tests can drive timers, sockets and coroutines.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int rc = 0;
    {
        QApplication app(argc, argv);
        QApplication::setOrganizationName(QStringLiteral("Velkari"));
        QApplication::setApplicationName(QStringLiteral("VelkariTests"));
        ::testing::InitGoogleTest(&argc, argv);
        rc = RUN_ALL_TESTS();
    }
    velkari::test::waitForOtherThreads();
    return rc;
}
