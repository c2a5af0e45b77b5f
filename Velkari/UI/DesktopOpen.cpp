#include "DesktopOpen.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QTimer>

#include <memory>
#include <utility>

namespace velkari {

void openWithDesktop(const QUrl &url, std::function<void(bool opened)> done, int settleMs)
{
    // Owned by the application, not by a window: the launcher may run on as the parent of the program it started
    // (xdg-open waits for it on some desktops), and a closed sheet must not end it. Ending the launcher when the
    // application quits leaves that program running: it is the launcher's child, not the application's.
    auto *launcher = new QProcess(QCoreApplication::instance());
    launcher->setProgram(QStringLiteral("xdg-open"));
    launcher->setArguments({url.toString(QUrl::FullyEncoded)});
    launcher->setStandardInputFile(QProcess::nullDevice());
    // Nothing reads a pipe here, so a talkative program started through it would stall on a full one.
    launcher->setProcessChannelMode(QProcess::ForwardedChannels);

    auto report = std::make_shared<std::function<void(bool)>>(std::move(done));
    const auto answer = [report](bool opened) {
        if (auto once = std::exchange(*report, {}))
            once(opened);
    };
    auto *settled = new QTimer(launcher);
    settled->setSingleShot(true);
    QObject::connect(settled, &QTimer::timeout, launcher, [answer] { answer(true); });
    QObject::connect(launcher, &QProcess::finished, launcher,
                     [launcher, answer](int exitCode, QProcess::ExitStatus status) {
                         answer(status == QProcess::NormalExit && exitCode == 0);
                         launcher->deleteLater();
                     });
    QObject::connect(launcher, &QProcess::errorOccurred, launcher,
                     [launcher, answer, url](QProcess::ProcessError error) {
                         if (error != QProcess::FailedToStart)
                             return;
                         answer(QDesktopServices::openUrl(url));
                         launcher->deleteLater();
                     });
    settled->start(settleMs);
    launcher->start();
}

} // namespace velkari
