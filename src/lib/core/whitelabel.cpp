/*
 * Supplies the brand's values from constants in Brand, from literals and from the hosts that
 * serviceHosts() returns. The one instance holds no data, so each getter builds its result when it
 * is called. Web addresses are put together from a scheme, webHost() and a path, and a few getters
 * simply forward to another one, so changing one value can move several. The photos product name
 * also depends on the language in YWSettings, and the introduction PDF on the system's country.
 */
#include "whitelabel.h"

#include "brand.h"
#include "ywsettings.h"

#include <QCoreApplication>
#include <QLocale>
WhiteLabel *WhiteLabel::instance()
{
    // The first call creates the object, and C++ makes that step safe when threads race for it. It
    // is never deleted, so the pointer stays valid while other static objects are torn down.
    static wl_yelvocloud *const brand = new wl_yelvocloud;
    return brand;
}

QString wl_yelvocloud::organizationDomain() const { return QLatin1String(Brand::OrganizationDomain); }
QString wl_yelvocloud::companyName() const { return QLatin1String(Brand::CompanyName); }
QString wl_yelvocloud::organizationName() const { return QLatin1String(Brand::OrganizationName); }
QString wl_yelvocloud::applicationName() const { return QLatin1String(Brand::ApplicationName); }
QString wl_yelvocloud::logFileName() const { return QStringLiteral("yelvocloud.log"); }
QString wl_yelvocloud::tempFolderName() const { return QLatin1String(Brand::TempFolderName); }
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
    // The comparison is exact: "nb" gives the Norwegian name, while "nb_NO", "no" or an empty text
    // gives the English one.
    return language == QLatin1String("nb") ? QStringLiteral("Yelvocloud Foto") : QStringLiteral("Yelvocloud Photos");
}

QString wl_yelvocloud::photosProductName() const
{
    // language() takes the settings mutex, which is not recursive, so this must not be called
    // while that mutex is held.
    return photosProductNameFor(YWSettings::instance()->language());
}

bool wl_yelvocloud::flag17() const { return false; }
QString wl_yelvocloud::runValueOrganization() const { return QLatin1String(Brand::RunValueOrganization); }
QString wl_yelvocloud::runValueApplication() const { return applicationName(); }
// Shares its text with the temporary folder name, so renaming that folder also changes this key.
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
    // The system's country decides here, not the language setting: an English interface on a
    // system set to Norway still gets the Norwegian PDF.
    const bool norway = QLocale::system().country() == QLocale::Norway;
    return QStringLiteral("http://") + webHost()
           + (norway ? QStringLiteral("/software/yelvocloud/pdf/Dette er Yelvocloud.pdf")
                     : QStringLiteral("/software/yelvocloud/pdf/This is Yelvocloud.pdf"));
}

QString wl_yelvocloud::introductionPdfName() const { return QStringLiteral("Yelvocloud.pdf"); }
bool wl_yelvocloud::flag30() const { return true; }
QString wl_yelvocloud::constant31() const { return QLatin1String(Brand::Constant31); }
QString wl_yelvocloud::accentColor() const { return QStringLiteral("#295FC7"); }
// QUuid yields a null id for text it cannot parse, so the constant has to be a well-formed UUID.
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
    // Qt reports the path with forward slashes. For example "C:/App/app.exe" becomes
    // "C:\App\app.exe,0", where 0 is the index of the icon within the file.
    QString path = QCoreApplication::applicationFilePath();
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return path + QStringLiteral(",0");
}
