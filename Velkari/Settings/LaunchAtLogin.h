#pragma once

#include <QString>

#include <exception>

namespace velkari {

// Writing or removing the autostart entry failed; nothing else was changed.
class LaunchAtLoginError : public std::exception
{
public:
    LaunchAtLoginError(QString path, QString reason);

    QString path() const { return path_; }
    QString description() const { return description_; }
    const char *what() const noexcept override { return what_.constData(); }

private:
    QString path_;
    QString description_;
    QByteArray what_;
};

// Launch at login as desktops of the XDG autostart convention see it: an entry
// $XDG_CONFIG_HOME/autostart/velkari.desktop (~/.config when the variable is unset, empty or not an
// absolute path). The entry is on when the file is there and does not say Hidden=true, which is how
// a user or a desktop's own settings turn it off without removing it.
namespace LaunchAtLogin {

QString autostartEntryPath();
bool isEnabled();
// On: writes the entry for `executable` in one step, so a login never finds half an entry; an entry
// left by the user (Hidden=true among it) is replaced. Off: removes the entry; none is fine.
// Throws LaunchAtLoginError.
void setEnabled(bool enabled, const QString &executable);

// The entry's text, with `executable` quoted as the desktop entry rules want it.
QByteArray autostartEntry(const QString &executable);

} // namespace LaunchAtLogin

} // namespace velkari
