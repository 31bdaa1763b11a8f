#pragma once

#include <QString>

// Small start-up helpers of the application object: tidying the application
// folder and reading the log level.
namespace housekeeping {

// Deletes folder/name when it exists; a file that cannot be deleted is only logged.
void resetDatabaseFile(const QString &folder, const QString &name);

// Deletes a shared log of the helper programs when it is larger than limit
// bytes. The logs live in "<PROGRAMDATA>/Yelvo"; without that variable there
// is no such folder and nothing happens.
void clearProgramDataLog(const QString &name, qint64 limit);

// The number of a crash dump file "minidump_<n>.dmp"; 0 for any other name.
qint64 crashDumpNumber(const QString &fileName);

// The log level named in a text: the first of TRACE, DEBUG, INFO, WARN, ERROR
// found (case-sensitive, in that order) as its level value 64, 96, 128, 150
// or 182; TRACE (64) when none is found.
int logLevelOfText(const QString &text);

} // namespace housekeeping
