#pragma once

#include <QString>

// Small start-up helpers of the application object that tidy the
// application folder. (The log level of a settings text is
// log_level_from_text in logging.h.)
namespace housekeeping {

// Deletes folder/name when it exists; a file that cannot be deleted is only logged.
void resetDatabaseFile(const QString &folder, const QString &name);

// Deletes a shared log of the helper programs when it is larger than limit
// bytes. The logs live in "<shared data folder>/Yelvo" (platform::shared_data_dir);
// without that folder nothing happens.
void clearProgramDataLog(const QString &name, qint64 limit);

// The number of a crash dump file "minidump_<n>.dmp"; 0 for any other name.
qint64 crashDumpNumber(const QString &fileName);

} // namespace housekeeping
