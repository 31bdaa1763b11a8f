/*
 * Helper steps for program start: paths derived from the settings store, crash handler set-up, and
 * the input of an unattended set-up. The log path builds on the application-data folder, and the
 * crash handler is given that log path. Two calls use up what they read: the marker test deletes
 * its file, and taking the configuration blanks the argument.
 */
#include "programentry.h"

#include "crashhandler.h"
#include "qtsingleapplication.h"
#include "runtimedirs.h"
#include "ywsettings.h"

#include <QDebug>
#include <QFile>

#include <csignal>
#include <cstring>

bool readDesktopScaling()
{
    return YWSettings::desktopScalingBeforeStart();
}

QString application_data_folder()
{
    return YWSettings::instance()->appDir();
}

QString log_folder()
{
    return application_data_folder() + QStringLiteral("/log");
}

bool install_crash_filter()
{
    return platform::install_crash_handler(log_folder());
}

QString autosetup_marker_path()
{
    const QString folder = platform::private_temp_dir();
    // Without this check the result would be "/yelvoautosetup/is_running", a path at the file
    // system's root.
    if (folder.isEmpty())
        return QString();
    return folder + QStringLiteral("/yelvoautosetup/is_running");
}

bool autosetup_is_running()
{
    const QString path = autosetup_marker_path();
    if (path.isEmpty())
        return false;
    qDebug("Checking for %s", qPrintable(path));
    if (!QFile::exists(path))
        return false;
    qDebug("Found it!! : %s", qPrintable(path));
    if (!QFile::remove(path))
        qDebug("Could not remove %s", qPrintable(path));
    return true;
}

QByteArray take_autosetup_configuration(char *argument)
{
    if (!argument)
        return QByteArray();
    if (std::strcmp(argument, "-") == 0) {
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly))
            return QByteArray();
        constexpr qint64 limit = 256 * 1024;
        QByteArray text;
        while (text.size() <= limit) {
            // Asks for up to one byte past the limit, so 262144 bytes are accepted while a
            // 262145th ends the loop and is refused, not silently cut off.
            const QByteArray piece = in.read(limit + 1 - text.size());
            if (piece.isEmpty())
                break;
            text += piece;
        }
        // A longer text is no configuration; it is refused as malformed.
        return text.size() > limit ? QByteArray() : text;
    }
    // Must be a deep copy made before the memset, which overwrites the caller's buffer.
    const QByteArray text(argument);
    // The one-time token does not stay visible to other processes.
    std::memset(argument, 0, std::strlen(argument));
    return text;
}

void crash_when_asked()
{
    if (qEnvironmentVariableIntValue("YELVO_TEST_FORCE_CRASH") == 1)
        std::raise(SIGSEGV);
}
