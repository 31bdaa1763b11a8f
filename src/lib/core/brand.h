#pragma once

// The brand's constants, below everything that reads settings: the settings
// store names its file after them, and the brand table (whitelabel.h) builds
// on them and on the configured hosts.

#include <QSettings>

#include <memory>

// The brand's deployment values, kept together so that a rebrand touches one place.
namespace Brand {

inline constexpr const char *OrganizationDomain = "yelvocloud.com";
inline constexpr const char *CompanyName = "Yelvo AS";
inline constexpr const char *OrganizationName = "Yelvo";
inline constexpr const char *ApplicationName = "YelvoWorld";
inline constexpr const char *ProductName = "Yelvocloud";
inline constexpr const char *TempFolderName = "yelvocloud";
inline constexpr const char *RunValueOrganization = OrganizationName;
inline constexpr const char *SupportEmail = "support@yelvocloud.com";
inline constexpr const char *LinksApiKey = "KQWZRMTA";
inline constexpr const char *Constant31 = "qhfmtlzkavxwnrdpjesbgycuoiqhfmtlzkavxwnrdpjesbgy";
inline constexpr const char *ShellFolderGuid = "{a8f17ad4-d19e-49d4-9ac5-645074ef69e0}";

inline constexpr const char *WebHost = "www.yelvocloud.com";
inline constexpr const char *FileServiceHost = "fs.yelvocloud.com";
inline constexpr const char *DownloadHost = "dl.yelvocloud.com";
inline constexpr const char *UploadHost = "ul.yelvocloud.com";
inline constexpr const char *TasksHost = "tasks.yelvocloud.com";
inline constexpr const char *ApiHost = "api.yelvocloud.com";
inline constexpr const char *DevelopmentHost = "dev.yelvocloud.com";
inline constexpr const char *UpdateHost = "update.yelvocloud.com";
inline constexpr const char *StatsHost = "stats.yelvocloud.com";
// The push service: a secure WebSocket address.
inline constexpr const char *NotificationsHost = "wss://push.yelvocloud.com";
// The statistics service's published key (sent with every batch).
inline constexpr const char *StatsApiKey = "Zx4TqW9mRb2LkN7vHc3P";
// The diagnostics upload service's key (sent with every crash and log upload).
inline constexpr const char *DiagnosticsApiKey = "Rk3vT8wNq5ZpL2mXc7HdJ4sBy9FgUa6E";

// The settings file of this brand (the settings store's backing store).
std::unique_ptr<QSettings> openSettingsStore();

} // namespace Brand
