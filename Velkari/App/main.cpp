#include <AppConfig.h>
#include <Icons.h>
#include <SingleInstance.h>
#include <VelkariApp.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto ignored = ::write(signalPipe[1], &byte, 1);
}

// Qt aborts when it finds no display; say what is missing instead.
bool hasDisplay()
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return true;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// On a Wayland desktop a client can neither place its windows nor keep one above the others, which the mini status
// panel does; through XWayland it can. A platform the person chose (QT_QPA_PLATFORM, or -platform, which Qt lets
// win anyway) is kept, and so is Wayland where there is no X server to reach.
void preferXWayland()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
}

} // namespace

int main(int argc, char **argv)
{
    // Syncing a folder passes through buffers of megabytes (updates, frames, file contents) that live briefly.
    // Memory fresh from the system costs far more than copying (on virtual machines a first touch of a page can
    // cost a hundred times a copy of it), so buffers up to the size of one update are served and reused from the
    // heap, with up to twice that kept at its top; larger ones (a whole room) are mapped on their own and go
    // straight back when freed. Fixed values: glibc's adaptive ones would let a one-off large buffer raise them.
    // velkari-peer runs the same engine with the same values.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    // A project's large tables (a snapshot, a journal) are released on worker threads so that the window's thread
    // does not free them; with fast bins their small blocks would only be set aside, and the window's thread would
    // merge all of them at its next allocation of a kilobyte or more (about 10 ms per 100,000 files). Without fast
    // bins the thread that frees a block merges it.
    mallopt(M_MXFAST, 0);
    if (!hasDisplay()) {
        std::fputs("velkari: no display to open a window on: neither DISPLAY nor WAYLAND_DISPLAY is set. "
                   "Start Velkari from a graphical session.\n",
                   stderr);
        return 1;
    }

    preferXWayland();
    QApplication app(argc, argv);
    QApplication::setWindowIcon(velkari::Icons::appIcon());
    QApplication::setOrganizationName(QStringLiteral("Velkari"));
    QApplication::setApplicationName(QStringLiteral("Velkari"));
    QApplication::setQuitOnLastWindowClosed(false);

    const QStringList arguments = QApplication::arguments().mid(1);
    velkari::SingleInstance instance;
    if (instance.forwardToRunningInstance(arguments))
        return 0;

    const velkari::AppConfig config = velkari::AppConfig::current();
    QTextStream(stdout) << "Velkari: sync server " << config.syncServer << Qt::endl;

    velkari::VelkariApp velkari({});
    QObject::connect(&instance, &velkari::SingleInstance::launched, &velkari, &velkari::VelkariApp::handleLaunch);

    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &velkari, [&velkari] {
        char buffer[16];
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        velkari.quit();
    });

    velkari.start();
    // Links given to this launch wait in the queue like those of later launches.
    velkari.handleLaunch(arguments);
    return QApplication::exec();
}
