#include "programentry.h"

#include "crashhandler.h"
#include "qtsingleapplication.h"
#include "runtimedirs.h"

#include <QDebug>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>

#include <csignal>

namespace {

const char kOrganisation[] = "Yelvo";
const char kApplication[] = "YelvoWorld";

} // namespace

bool readDesktopScaling()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QLatin1String(kOrganisation),
                       QLatin1String(kApplication));
    const QString key = QStringLiteral("win/use_desktop_scaling");
    if (settings.status() != QSettings::NoError || !settings.contains(key))
        return true;
    return settings.value(key).toString() == QLatin1String("true");
}

QString application_data_folder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/')
           + QLatin1String(kOrganisation) + QLatin1Char('/') + QLatin1String(kApplication);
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

bool autosetup_marker_present()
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
