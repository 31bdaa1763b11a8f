/*
 * Subtracts and prints counts, and registers the types for queued calls; registering a type again
 * is harmless.
 */
#include "count.h"

#include "error.h"
#include "utils.h"

namespace {
const int kCountMetaType = qRegisterMetaType<Count>("Count");
const int kCountPairMetaType = qRegisterMetaType<CountPair>("CountPair");
} // namespace

Count Count::operator-(const Count &other) const
{
    // Comparing first keeps bytes from going negative: (3, 100) - (5, 250) gives (-2, 0).
    return Count(files - other.files, other.bytes < bytes ? bytes - other.bytes : 0);
}

QString Count::toString() const
{
    return QStringLiteral("%1 files %2").arg(files).arg(format_size(bytes));
}

void register_core_meta_types()
{
    qRegisterMetaType<Error>("Error");
    qRegisterMetaType<Count>("Count");
    qRegisterMetaType<CountPair>("CountPair");
}
