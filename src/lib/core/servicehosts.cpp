#include "servicehosts.h"

#include "brand.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSettings>

#include <optional>

namespace {

QMutex hostsMutex;
std::optional<ServiceHosts> currentHosts;

QString hostValue(const QSettings &store, const char *key, const char *env, const QString &fallback)
{
    const QByteArray fromEnv = qgetenv(env);
    if (!fromEnv.isEmpty())
        return QString::fromUtf8(fromEnv);
    return store.value(QStringLiteral("hosts/") + QLatin1String(key), fallback).toString();
}

} // namespace

ServiceHosts ServiceHosts::defaults()
{
    return ServiceHosts{QLatin1String(Brand::WebHost),  QLatin1String(Brand::FileServiceHost),
                        QLatin1String(Brand::DownloadHost), QLatin1String(Brand::UploadHost),
                        QLatin1String(Brand::TasksHost), QLatin1String(Brand::ApiHost),
                        QLatin1String(Brand::DevelopmentHost)};
}

ServiceHosts serviceHosts()
{
    QMutexLocker lock(&hostsMutex);
    if (!currentHosts) {
        const ServiceHosts d = ServiceHosts::defaults();
        const std::unique_ptr<QSettings> store = Brand::openSettingsStore();
        ServiceHosts hosts;
        hosts.web = hostValue(*store, "web", "YELVO_WEB_HOST", d.web);
        hosts.fileService = hostValue(*store, "fileService", "YELVO_FILE_SERVICE_HOST", d.fileService);
        hosts.download = hostValue(*store, "download", "YELVO_DOWNLOAD_HOST", d.download);
        hosts.upload = hostValue(*store, "upload", "YELVO_UPLOAD_HOST", d.upload);
        hosts.tasks = hostValue(*store, "tasks", "YELVO_TASKS_HOST", d.tasks);
        hosts.api = hostValue(*store, "api", "YELVO_API_HOST", d.api);
        hosts.development = hostValue(*store, "development", "YELVO_DEVELOPMENT_HOST", d.development);
        currentHosts = hosts;
    }
    return *currentHosts;
}

void setServiceHosts(const ServiceHosts &hosts)
{
    QMutexLocker lock(&hostsMutex);
    currentHosts = hosts;
}

