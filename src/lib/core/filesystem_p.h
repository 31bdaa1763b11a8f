#pragma once

// Internal helpers of the file-system functions, open to their tests.

#include <QIODevice>
#include <QString>

namespace FileSystem {
namespace detail {

// Copies in blocks until the source ends. False at the first failed read or
// at a write shorter than the block read; *read and *written count the bytes.
bool copyData(QIODevice &in, QIODevice &out, qint64 blockSize, qint64 *read = nullptr,
              qint64 *written = nullptr);

// The copy fallback of Move: copies source to target in 1 MiB blocks, keeps
// the modification time and only then removes the source.
bool moveByCopy(const QString &source, const QString &target);

} // namespace detail
} // namespace FileSystem
