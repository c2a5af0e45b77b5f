#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace velkari {

// One running app per user session. The first instance listens on a socket in the user's runtime folder; a later
// launch hands its arguments (invite links) to it and ends. The socket's full path keeps sessions and tests apart,
// where a bare name would share one socket in /tmp among all of them.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    // `socketPath` defaults to "velkari.socket" in $XDG_RUNTIME_DIR (Qt's runtime folder when unset).
    explicit SingleInstance(QString socketPath = {}, QObject *parent = nullptr);
    ~SingleInstance() override;

    static QString defaultSocketPath();
    QString socketPath() const { return socketPath_; }

    // True when another instance took `arguments`: this process should end. Otherwise this process becomes the
    // one that listens; a socket left behind by a crashed instance is removed first.
    bool forwardToRunningInstance(const QStringList &arguments, int timeoutMs = 2000);
    bool isListening() const;

signals:
    // Another launch happened, with these arguments (without the program name).
    void launched(const QStringList &arguments);

private:
    bool listen();

    QString socketPath_;
    QLocalServer *server_ = nullptr;
};

} // namespace velkari
