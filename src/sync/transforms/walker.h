#pragma once

// Walks a folder depth first, repairs every name a transform rule catches on
// the way, and hands every entry it keeps to a visitor. Repairs that fail are
// registered in the transform index and answered; their entries (and, for a
// folder, what lies below it) are left out of the walk.

#include "fileio.h"
#include "transform.h"
#include "transformindex.h"

#include <QFileInfo>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace transforms {
namespace filesystem {

class walker
{
public:
    using progress_func = std::function<void(QString, QString, QString)>;

    explicit walker(const QString &root);

    // Receives ("Walk dir", folder, "nope"), ("List", entry, "nope") and, for
    // a repair, (source, target, description).
    void setProgress(progress_func progress);

    // The transforms that failed.
    std::vector<transform_ptr> walk(const std::function<void(const QFileInfo &)> &visitor);

    // The same walk; the visitor gets each entry's path and the details the
    // folder's listing read for it (for a repaired entry, those read again
    // under its new name), so that it needs no status call of its own.
    using entry_visitor = std::function<void(const QString &path, const yfs::FileStat &stat)>;
    std::vector<transform_ptr> walkEntries(const entry_visitor &visitor);

private:
    QString m_root;
    std::shared_ptr<transforms::index> m_index;
    progress_func m_progress;
};

} // namespace filesystem
} // namespace transforms
