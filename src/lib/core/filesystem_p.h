#pragma once

// Internal helpers of the file-system functions, open to their tests.

#include "fileio.h"

#include <QString>

namespace FileSystem {
namespace detail {

// Copies in blocks until the source ends. Fails at the first failed read or
// write, and at a write that takes fewer bytes than offered (with the reason
// the next write gives, else NoSpaceOnDevice); *read and *written count the
// bytes read and accepted before the failure.
Error copyData(yfs::File &in, yfs::File &out, qint64 blockSize, qint64 *read = nullptr, qint64 *written = nullptr);

// Copies source to a hidden file beside target and renames it into place once
// complete; on failure the partial copy is removed and target is untouched.
Error copyThrough(yfs::FileSystem &fs, const QString &source, const QString &target, qint64 blockSize);

// The copy fallback of Move: copies source to target in 1 MiB blocks, keeps
// the modification time and only then removes the source.
Error moveByCopy(yfs::FileSystem &fs, const QString &source, const QString &target);

} // namespace detail
} // namespace FileSystem
