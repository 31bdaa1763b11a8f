#include "whitelabel.h"

#include "ywsettings.h"

#include <QCoreApplication>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>

#include <optional>

namespace {

// The brand's deployment values, kept together so that a rebrand touches one place.
namespace Brand {
const char *const OrganizationDomain = "yelvocloud.com";
const char *const CompanyName = "Yelvo AS";
const char *const OrganizationName = "Yelvo";
const char *const ApplicationName = "YelvoWorld";
const char *const ProductName = "Yelvocloud";
const char *const SupportEmail = "support@yelvocloud.com";
const char *const LinksApiKey = "KQWZRMTA";
const char *const Constant31 = "qhfmtlzkavxwnrdpjesbgycuoiqhfmtlzkavxwnrdpjesbgy";
const char *const ShellFolderGuid = "{a8f17ad4-d19e-49d4-9ac5-645074ef69e0}";

const char *const WebHost = "www.yelvocloud.com";
const char *const FileServiceHost = "fs.yelvocloud.com";
const char *const DownloadHost = "dl.yelvocloud.com";
const char *const UploadHost = "ul.yelvocloud.com";
const char *const TasksHost = "tasks.yelvocloud.com";
const char *const ApiHost = "api.yelvocloud.com";
const char *const DevelopmentHost = "dev.yelvocloud.com";
} // namespace Brand

QMutex hostsMutex;
std::optional<ServiceHosts> currentHosts;

QString hostValue(const SettingKey &key, const char *env, const QString &fallback)
{
    const QByteArray fromEnv = qgetenv(env);
    if (!fromEnv.isEmpty())
        return QString::fromUtf8(fromEnv);
    const QString stored = YWSettings::storedValue(key).toString();
    return stored.isEmpty() ? fallback : stored;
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
        ServiceHosts hosts;
        hosts.web = hostValue(settingkeys::HostWeb, "YELVO_WEB_HOST", d.web);
        hosts.fileService = hostValue(settingkeys::HostFileService, "YELVO_FILE_SERVICE_HOST", d.fileService);
        hosts.download = hostValue(settingkeys::HostDownload, "YELVO_DOWNLOAD_HOST", d.download);
        hosts.upload = hostValue(settingkeys::HostUpload, "YELVO_UPLOAD_HOST", d.upload);
        hosts.tasks = hostValue(settingkeys::HostTasks, "YELVO_TASKS_HOST", d.tasks);
        hosts.api = hostValue(settingkeys::HostApi, "YELVO_API_HOST", d.api);
        hosts.development = hostValue(settingkeys::HostDevelopment, "YELVO_DEVELOPMENT_HOST", d.development);
        currentHosts = hosts;
    }
    return *currentHosts;
}

void setServiceHosts(const ServiceHosts &hosts)
{
    QMutexLocker lock(&hostsMutex);
    currentHosts = hosts;
}

WhiteLabel *WhiteLabel::instance()
{
    static wl_yelvocloud *const brand = new wl_yelvocloud;
    return brand;
}

QString wl_yelvocloud::organizationDomain() const { return QLatin1String(Brand::OrganizationDomain); }
QString wl_yelvocloud::companyName() const { return QLatin1String(Brand::CompanyName); }
QString wl_yelvocloud::organizationName() const { return QLatin1String(Brand::OrganizationName); }
QString wl_yelvocloud::applicationName() const { return QLatin1String(Brand::ApplicationName); }
QString wl_yelvocloud::logFileName() const { return QStringLiteral("yelvocloud.log"); }
QString wl_yelvocloud::tempFolderName() const { return QStringLiteral("yelvocloud"); }
QString wl_yelvocloud::brandCode() const { return QStringLiteral("CUST"); }
QString wl_yelvocloud::productName() const { return QLatin1String(Brand::ProductName); }
QString wl_yelvocloud::productNameShort() const { return productName(); }
QString wl_yelvocloud::supportEmail() const { return QLatin1String(Brand::SupportEmail); }
QString wl_yelvocloud::termsUrl() const { return QStringLiteral("http://") + webHost() + QStringLiteral("/terms/"); }

QString wl_yelvocloud::billingUrl() const
{
    return QStringLiteral("https://") + webHost() + QStringLiteral("/web/billing?changecard=true");
}

QString wl_yelvocloud::inviteUrl() const { return QStringLiteral("https://") + webHost() + QStringLiteral("/invite"); }
QString wl_yelvocloud::codeUrl() const { return QStringLiteral("https://") + webHost() + QStringLiteral("/code"); }
QString wl_yelvocloud::webHost() const { return serviceHosts().web; }
QString wl_yelvocloud::webHostShare() const { return webHost(); }

QString wl_yelvocloud::photosProductNameFor(const QString &language)
{
    return language == QLatin1String("nb") ? QStringLiteral("Yelvocloud Foto") : QStringLiteral("Yelvocloud Photos");
}

QString wl_yelvocloud::photosProductName() const
{
    return photosProductNameFor(YWSettings::instance()->language());
}

bool wl_yelvocloud::flag17() const { return false; }
QString wl_yelvocloud::runValueOrganization() const { return organizationName(); }
QString wl_yelvocloud::runValueApplication() const { return applicationName(); }
QString wl_yelvocloud::updateChannelKey() const { return tempFolderName(); }
QString wl_yelvocloud::linksApiKey() const { return QLatin1String(Brand::LinksApiKey); }
QString wl_yelvocloud::borderColor() const { return QStringLiteral("#bbbbbb"); }
QString wl_yelvocloud::backgroundColor() const { return QStringLiteral("#f1f1ff"); }
QString wl_yelvocloud::baseColor() const { return QStringLiteral("#ffffff"); }
QString wl_yelvocloud::baseColorAlt() const { return baseColor(); }
QString wl_yelvocloud::fileServiceHost() const { return serviceHosts().fileService; }
QString wl_yelvocloud::syncFolderName() const { return productName(); }

QString wl_yelvocloud::introductionPdfUrl() const
{
    const bool norway = QLocale::system().country() == QLocale::Norway;
    return QStringLiteral("http://") + webHost()
           + (norway ? QStringLiteral("/software/yelvocloud/pdf/Dette er Yelvocloud.pdf")
                     : QStringLiteral("/software/yelvocloud/pdf/This is Yelvocloud.pdf"));
}

QString wl_yelvocloud::introductionPdfName() const { return QStringLiteral("Yelvocloud.pdf"); }
bool wl_yelvocloud::flag30() const { return true; }
QString wl_yelvocloud::constant31() const { return QLatin1String(Brand::Constant31); }
QString wl_yelvocloud::accentColor() const { return QStringLiteral("#295FC7"); }
QUuid wl_yelvocloud::shellFolderGuid() const { return QUuid(QLatin1String(Brand::ShellFolderGuid)); }
QString wl_yelvocloud::setupHelperExeName() const
{
#ifdef Q_OS_WIN
    return QStringLiteral("setupassist.exe");
#else
    return QStringLiteral("setupassist");
#endif
}
QString wl_yelvocloud::setupHelperColor1() const { return QStringLiteral("5F52BD"); }
QString wl_yelvocloud::setupHelperColor2() const { return QStringLiteral("5F52BD"); }
QString wl_yelvocloud::setupHelperColor3() const { return QStringLiteral("45434c"); }
QString wl_yelvocloud::setupHelperColor4() const { return QStringLiteral("ffffff"); }
bool wl_yelvocloud::hasBrandImages() const { return false; }
bool wl_yelvocloud::showLogo() const { return true; }

QString wl_yelvocloud::iconLocation()
{
    QString path = QCoreApplication::applicationFilePath();
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return path + QStringLiteral(",0");
}
