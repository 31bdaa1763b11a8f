/*
 * Creates a fresh per-user QSettings in the platform's native format, which the caller owns.
 */
#include "brand.h"

namespace Brand {

std::unique_ptr<QSettings> openSettingsStore()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QLatin1String(OrganizationName),
                                       QLatin1String(ApplicationName));
}

} // namespace Brand
