#include "walker.h"

#include "filesystem.h"
#include "logging.h"

namespace transforms {
namespace filesystem {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("WALK");
    return l;
}

QString joined(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

} // namespace

walker::walker(const QString &root)
    : m_root(root)
    , m_index(index::instance())
    , m_progress([](QString, QString, QString) {})
{
}

void walker::setProgress(progress_func progress)
{
    m_progress = progress ? std::move(progress) : [](QString, QString, QString) {};
}

std::vector<transform_ptr> walker::walk(const std::function<void(const QFileInfo &)> &visitor)
{
    return walkEntries([&visitor](const QString &path, const yfs::FileStat &) {
        if (visitor)
            visitor(QFileInfo(path));
    });
}

std::vector<transform_ptr> walker::walkEntries(const entry_visitor &visitor)
{
    std::vector<transform_ptr> failed;
    QStringList stack{m_root};
    const QString nope = QStringLiteral("nope");
    while (!stack.isEmpty()) {
        const QString folder = stack.takeLast();
        m_progress(QStringLiteral("Walk dir"), folder, nope);
        // Folders and files, hidden ones too; no links, devices or sockets.
        std::vector<yfs::DirEntry> entries;
        const Error err = ::FileSystem::Backend()->listEntries(folder, &entries);
        if (err.isError()) {
            YLOG_DEBUG(logger(), "Cannot list %1: %2", Log::escaped(folder), err.message());
            continue;
        }
        for (const yfs::DirEntry &entry : entries) {
            if (!entry.stat.exists || entry.stat.isLink || !(entry.stat.isDir || entry.stat.isFile))
                continue;
            const QString path = joined(folder, entry.name);
            m_progress(QStringLiteral("List"), path, nope);
            const transform_ptr t = detect(path);
            if (t->action() == NoAction) {
                if (entry.stat.isDir)
                    stack.append(path);
                if (visitor)
                    visitor(path, entry.stat);
                continue;
            }
            // A name may break more than one rule: each repair is followed by
            // the next detection on the repaired path (one per rule at most).
            transform_ptr current = t;
            QString repaired;
            bool ok = true;
            for (int rule = 0; ok && current->action() != NoAction && rule < 4; ++rule) {
                m_progress(current->source(), current->target(), current->describe());
                const transform_error_ptr result = apply(current);
                if (result->code != transform_error::Success) {
                    YLOG_DEBUG(logger(), "Repair failed, left for later: %1", Log::escaped(current->describe()));
                    m_index->check(current);
                    failed.push_back(current);
                    ok = false;
                    break;
                }
                // Go on under the name the repair really produced (a conflict
                // name where the repaired one was taken).
                repaired = result->path.isEmpty() ? current->target() : result->path;
                current = detect(repaired);
            }
            if (!ok)
                continue;
            if (entry.stat.isDir)
                stack.append(repaired);
            if (visitor)
                visitor(repaired, ::FileSystem::Backend()->stat(repaired));
        }
    }
    return failed;
}

} // namespace filesystem
} // namespace transforms
