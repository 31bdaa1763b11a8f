// The relative paths of a download job's file list, which come from the
// service's listing, joined below the job's destination folder.

#include "quiet.h"
#include "jobmanagerworker.h"

#include <QDir>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    const QString relative = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const QString destination = QStringLiteral("/nonexistent-yelvo-restore/dest");
    QString local;
    const Error err = JobmanagerWorker::localPathFor(destination, relative, &local);
    if (err.isError()) {
        if (!local.isEmpty())
            __builtin_trap();
        return 0;
    }
    // Whatever is accepted lies strictly inside the destination, in its plain form.
    if (!local.startsWith(destination + QLatin1Char('/')) || QDir::cleanPath(local) != local
        || local.size() <= destination.size() + 1)
        __builtin_trap();
    return 0;
}
