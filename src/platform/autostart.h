#pragma once

#include <QString>
#include <QStringList>

namespace platform {

// The start-at-login entry of the desktop session: a freedesktop autostart
// file "<name>.desktop" in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, usually ~/.config/autostart).
class Autostart
{
public:
    static QString folder();
    static QString entryPath(const QString &name);

    // Writes (or replaces) the entry so that the session starts `program`
    // with `arguments`; each is quoted as the desktop-entry rules require.
    static bool write(const QString &name, const QString &displayName, const QString &program,
                      const QStringList &arguments = {});
    static bool remove(const QString &name);
    static bool exists(const QString &name);

    // The command line of the entry, unquoted into program and arguments;
    // empty when there is no entry or it has no Exec line.
    static QStringList command(const QString &name);

    // The Exec value for a command line, and its inverse. Exposed for tests.
    static QString execLine(const QStringList &command);
    static QStringList parseExecLine(const QString &exec);
};

} // namespace platform
