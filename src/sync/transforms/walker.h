#pragma once

// Walks a folder depth first, repairs every name a transform rule catches on
// the way, and hands every entry it keeps to a visitor. Repairs that fail are
// registered in the transform index and answered; their entries (and, for a
// folder, what lies below it) are left out of the walk, as are the folders
// it cannot read whole (unseen()).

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

    // What the last walk could not see: folders whose listing failed or
    // broke off part-way (or that went between their parent's listing and
    // their own), with everything below them, and entries whose details
    // could not be read. They are neither there nor gone.
    struct Unseen
    {
        QString path;
        Error error;
    };
    const std::vector<Unseen> &unseen() const { return m_unseen; }

private:
    QString m_root;
    std::shared_ptr<transforms::index> m_index;
    progress_func m_progress;
    std::vector<Unseen> m_unseen;
};

} // namespace filesystem
} // namespace transforms
