#pragma once

// Walks a folder depth first, repairs every name a transform rule catches on
// the way, and hands every entry it keeps to a visitor. Repairs that fail are
// registered in the transform index and answered; their entries (and, for a
// folder, what lies below it) are left out of the walk.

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

private:
    QString m_root;
    std::shared_ptr<transforms::index> m_index;
    progress_func m_progress;
};

} // namespace filesystem
} // namespace transforms
