/*
 * Formats a file count with its size, using the singular only for exactly one file.
 */
#include "filecounttext.h"

#include "utils.h"

#include <QObject>

QString file_count_text(const Count &count)
{
    const QString size = format_size(count.bytes);
    // arg() fills the lowest-numbered marker present, so the size lands in %2 without a %1.
    if (count.files == 1)
        return QObject::tr("1 file ( %2 )").arg(size);
    return QObject::tr("%1 files ( %2 )").arg(count.files).arg(size);
}
