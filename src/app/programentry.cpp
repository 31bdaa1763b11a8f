#include "programentry.h"

#include "crashhandler.h"
#include "qtsingleapplication.h"
#include "runtimedirs.h"
#include "ywsettings.h"

#include <QDebug>
#include <QFile>

#include <csignal>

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

int start_autosetup_unavailable(QtSingleApplication &app)
{
    Q_UNUSED(app);
    qWarning("Unattended set-up is not available in this build");
    return 1;
}

void crash_when_asked()
{
    if (qEnvironmentVariableIntValue("YELVO_TEST_FORCE_CRASH") == 1)
        std::raise(SIGSEGV);
}
