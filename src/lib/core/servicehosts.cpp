/*
 * Decides which host name each service is reached under. The first call to serviceHosts() resolves
 * the whole set and keeps it under a mutex, and later calls return copies of it. Setting the hosts
 * from code replaces that same set, whether or not it was resolved before.
 */
#include "servicehosts.h"

#include "brand.h"
#include "ywsettings.h"

#include <QMutex>
#include <QMutexLocker>

#include <optional>

namespace {

QMutex hostsMutex;
// Empty until the hosts are first read or set.
std::optional<ServiceHosts> currentHosts;

QString hostValue(const SettingKey &key, const char *env, const QString &fallback)
{
    // A variable that is set but empty counts as unset, so it can't blank out a host.
    const QByteArray fromEnv = qgetenv(env);
    if (!fromEnv.isEmpty())
        return QString::fromUtf8(fromEnv);
    const QString stored = YWSettings::storedValue(key).toString();
    return stored.isEmpty() ? fallback : stored;
}

} // namespace

ServiceHosts ServiceHosts::defaults()
{
    // Filled by position: the order must match the field order in ServiceHosts.
    return ServiceHosts{QLatin1String(Brand::WebHost),  QLatin1String(Brand::FileServiceHost),
                        QLatin1String(Brand::DownloadHost), QLatin1String(Brand::UploadHost),
                        QLatin1String(Brand::TasksHost), QLatin1String(Brand::ApiHost),
                        QLatin1String(Brand::DevelopmentHost), QLatin1String(Brand::UpdateHost),
                        QLatin1String(Brand::StatsHost), QLatin1String(Brand::NotificationsHost)};
}

ServiceHosts serviceHosts()
{
    QMutexLocker lock(&hostsMutex);
    // The lock is held while settings are read, so nothing hostValue() calls may call
    // serviceHosts() again, or it would deadlock.
    if (!currentHosts) {
        const ServiceHosts d = ServiceHosts::defaults();
        ServiceHosts hosts;
        hosts.web = hostValue(settingkeys::HostWeb, "YELVO_WEB_HOST", d.web);
        hosts.fileService = hostValue(settingkeys::HostFileService, "YELVO_FILE_SERVICE_HOST", d.fileService);
        hosts.download = hostValue(settingkeys::HostDownload, "YELVO_DOWNLOAD_HOST", d.download);
        hosts.upload = hostValue(settingkeys::HostUpload, "YELVO_UPLOAD_HOST", d.upload);
        hosts.tasks = hostValue(settingkeys::HostTasks, "YELVO_TASKS_HOST", d.tasks);
        hosts.api = hostValue(settingkeys::HostApi, "YELVO_API_HOST", d.api);
        hosts.development = hostValue(settingkeys::HostDevelopment, "YELVO_DEVELOPMENT_HOST", d.development);
        hosts.update = hostValue(settingkeys::HostUpdate, "YELVO_UPDATE_HOST", d.update);
        hosts.stats = hostValue(settingkeys::HostStats, "YELVO_STATS_HOST", d.stats);
        hosts.notifications =
            hostValue(settingkeys::HostNotifications, "YELVO_NOTIFICATIONS_HOST", d.notifications);
        currentHosts = hosts;
    }
    return *currentHosts;
}

void setServiceHosts(const ServiceHosts &hosts)
{
    QMutexLocker lock(&hostsMutex);
    // Taken as a whole, with no merging: a field left empty stays empty.
    currentHosts = hosts;
}

