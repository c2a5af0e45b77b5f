/*
 * Manages a per-user XDG autostart desktop entry under XDG_CONFIG_HOME or ~/.config. isEnabled
 * treats the file as on unless its [Desktop Entry] group says Hidden=true. setEnabled either
 * deletes the file or writes a fresh one through QSaveFile. Failures throw LaunchAtLoginError with
 * the path and the reason.
 */
#include "LaunchAtLogin.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace velkari {

// description_ reads "reason (path)" and is built from path_, so path_ must be declared before it;
// what_ holds that text as UTF-8.
LaunchAtLoginError::LaunchAtLoginError(QString path, QString reason)
    : path_(std::move(path)), description_(QCoreApplication::translate("LaunchAtLogin", "%1 (%2)").arg(reason, path_)),
      what_(description_.toUtf8())
{
}

namespace LaunchAtLogin {

namespace {

QString configHome()
{
    const QString configured = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative or empty value is ignored, as the XDG base directory rules require.
    if (!configured.isEmpty() && QDir::isAbsolutePath(configured))
        return configured;
    return QDir::homePath() + QStringLiteral("/.config");
}

// One argument of Exec: quoted, with the characters that are special inside quotes escaped, then
// every backslash doubled for the string value, and "%" doubled so no field code is read into it.
QString quotedExecArgument(const QString &argument)
{
    QString quoted;
    // Example: a"b\c becomes a\"b\\c here, then a\\"b\\\\c after doubling, and is returned as
    // "a\\"b\\\\c".
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted.append(QLatin1Char('\\'));
        quoted.append(c);
    }
    // Doubling runs after the escaping pass, so the escape backslashes are doubled too; 50%
    // becomes 50%%.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// Hidden=true in the entry's own group; other groups and comments do not count.
bool saysHidden(const QByteArray &entry)
{
    bool inDesktopEntry = false;
    for (const QByteArray &rawLine : entry.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        // Any other group header switches matching off until [Desktop Entry] appears again.
        if (line.startsWith('[')) {
            inDesktopEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inDesktopEntry || line.startsWith('#'))
            continue;
        const qsizetype equals = line.indexOf('=');
        // equals > 0 skips lines starting with '='. The key and value must match exactly, so
        // "Hidden=True" does not count.
        if (equals > 0 && line.left(equals).trimmed() == "Hidden" && line.mid(equals + 1).trimmed() == "true")
            return true;
    }
    return false;
}

} // namespace

QString autostartEntryPath()
{
    return configHome() + QStringLiteral("/autostart/velkari.desktop");
}

bool isEnabled()
{
    QFile file(autostartEntryPath());
    // A missing or unreadable entry counts as disabled.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return !saysHidden(file.readAll());
}

QByteArray autostartEntry(const QString &executable)
{
    QByteArray entry = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Velkari\n"
                       "Exec=";
    entry += quotedExecArgument(executable).toUtf8();
    entry += "\n"
             "Icon=velkari\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n";
    return entry;
}

void setEnabled(bool enabled, const QString &executable)
{
    const QString path = autostartEntryPath();
    if (!enabled) {
        QFile file(path);
        // Removing an entry that does not exist is not an error.
        if (file.exists() && !file.remove())
            throw LaunchAtLoginError(path, file.errorString());
        return;
    }

    // A line break would split the Exec line into extra lines of the entry.
    if (executable.isEmpty() || executable.contains(QLatin1Char('\n')) || executable.contains(QLatin1Char('\r')))
        throw LaunchAtLoginError(path, QCoreApplication::translate("LaunchAtLogin", "No usable program path"));
    const QString folder = QFileInfo(path).path();
    if (!QDir().mkpath(folder))
        throw LaunchAtLoginError(folder, QCoreApplication::translate("LaunchAtLogin", "Cannot create the folder"));
    // QSaveFile writes a temporary file and replaces the entry only on commit, so a failure leaves
    // any old entry in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw LaunchAtLoginError(path, file.errorString());
    file.write(autostartEntry(executable));
    // commit also fails if an earlier write failed.
    if (!file.commit())
        throw LaunchAtLoginError(path, file.errorString());
}

} // namespace LaunchAtLogin

} // namespace velkari
