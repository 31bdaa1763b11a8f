/*
 * Rebuilds a folder tree at a new place by first listing the source, then creating target folders,
 * moving files and finally removing the emptied folders. Each target path is computed by swapping
 * the source prefix, and each file goes by a plain rename, with a copy as the fallback. The
 * counters gathered on the way steer the end: a single failed file keeps the whole source tree.
 * Marks in the ignore list enclose the disk changes, so each mark set has to be finished on every
 * way out.
 */
#include "foldermover.h"

#include "filesystem.h"
#include "ignorelist.h"
#include "logging.h"
#include "yfilecopy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("FolderMover");
    return l;
}

// Without a slash lastIndexOf gives -1, and left(-1) returns the whole text; "/a" gives an empty
// text.
QString parentOf(const QString &path)
{
    return path.left(path.lastIndexOf(QLatin1Char('/')));
}

QString lastSection(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

// The ignore list may be null; each use checks for that. Nothing on disk is touched until move()
// is called.
FolderMover::FolderMover(const QString &source, const QString &destination, std::shared_ptr<YIgnoreList> ignoreList,
                         QObject *parent)
    : QObject(parent), m_ignore(std::move(ignoreList))
{
    m_result.source = source;
    m_result.destination = destination;
}

// An empty result means the path is not below source, and callers must test for it. The slash
// added to the prefix keeps siblings apart: with source "/a/b" and destination "/x", "/a/b/c"
// becomes "/x/c", while "/a/bc" gives an empty text.
QString FolderMover::rebase(const QString &path, const QString &source, const QString &destination)
{
    if (path == source)
        return destination;
    if (!path.startsWith(source + QLatin1Char('/')))
        return QString();
    return destination + path.mid(source.size());
}

bool FolderMover::moveFile(const QString &file, const QString &target)
{
    yfs::FileSystem &fs = *FileSystem::Backend();
    const Error renamed = fs.rename(file, target, false);
    if (!renamed.isError())
        return true;
    // What is at the target already stays.
    if (renamed.code() == Error::AlreadyExists || fs.stat(target).exists)
        return false;
    // Not on the same volume, or not renameable for another reason.
    return copyAcross(fs, file, target);
}

bool FolderMover::copyAcross(yfs::FileSystem &fs, const QString &file, const QString &target)
{
    // A complete copy first, beside the target, and only then does the
    // source go to the Trash. A source the user changed while it was copied
    // stays as it is, and the copy (of an older or a torn state) is dropped:
    // the next reconciliation finds the edit at the old place.
    const yfs::FileStat before = fs.stat(file);
    if (!before.exists || !before.isFile)
        return false;
    // For target "/x/c.txt" the copy is "/x/.c.txt.yelvocloudmove". Being in the target's own
    // folder, it can be put in place by a rename instead of a second copy.
    const QString copy = parentOf(target) + QStringLiteral("/.") + lastSection(target) + QStringLiteral(".yelvocloudmove");
    if (m_ignore) {
        m_ignore->addBusyPath(copy, BusyLocalWrite);
        m_ignore->addBusyPath(copy, BusyLocalDelete);
        m_ignore->addBusyPaths(copy, target);
    }
    // Undoes the copy and ends its three marks. Each failing exit from here until the copy is
    // placed must call it, or the marks would stay set.
    auto dropCopy = [&] {
        fs.remove(copy);
        if (m_ignore) {
            m_ignore->finishPath(copy, BusyLocalWrite);
            m_ignore->finishPath(copy, BusyLocalDelete);
            m_ignore->finishRename(copy, target);
        }
    };
    // Whatever already has the copy's name is not copied over: it is removed, and this file counts
    // as failed for this run.
    if (fs.stat(copy).exists) {
        dropCopy();
        return false;
    }
    const Error copied = FileSystem::CopyFile(fs, file, copy);
    if (copied.isError()) {
        YLOG_ERROR(logger(), "Unable to copy file %1 >> %2: %3", file, target, copied.message());
        dropCopy();
        return false;
    }
    // Whole seconds, the unit the fingerprints compare: 1700000000999 ms gives 1700000000.
    FileSystem::SetModified(copy, before.modifiedMs / 1000);
    const yfs::FileStat after = fs.stat(file);
    // Inode and device also catch a file that was replaced by another of the same size and time
    // during the copy.
    if (!after.exists || after.size != before.size || after.modifiedMs != before.modifiedMs
        || after.inode != before.inode || after.device != before.device) {
        YLOG_WARN(logger(), "File changed while it was copied, keeping it in place %1", file);
        dropCopy();
        return false;
    }
    const Error placed = fs.rename(copy, target, false);
    if (placed.isError()) {
        YLOG_ERROR(logger(), "Unable to place copy %1 >> %2: %3", copy, target, placed.message());
        dropCopy();
        return false;
    }
    // Only the copy's marks end here; those for the source file belong to move(), which ends them
    // after this returns.
    if (m_ignore) {
        m_ignore->finishPath(copy, BusyLocalWrite);
        m_ignore->finishPath(copy, BusyLocalDelete);
        m_ignore->finishRename(copy, target);
    }
    if (!FileSystem::Remove(file, false)) {
        // Both places hold the same bytes now; the source stays with its folder.
        YLOG_ERROR(logger(), "Copied %1 to %2, but could not remove it", file, target);
        return false;
    }
    return true;
}

// Tells, by opening the file for reading, whether a file that failed to move also counts as
// unreadable.
bool FolderMover::readable(const QString &file)
{
    Error error;
    auto f = FileSystem::Backend()->open(file, yfs::Read, &error);
    if (!f)
        return false;
    f->close();
    return true;
}

// The bytes and failedFiles counters add to what m_result holds, so a second call on the same
// object would start from the first one's numbers.
FolderMoveResult FolderMover::move()
{
    const QString &source = m_result.source;
    const QString &destination = m_result.destination;
    if (destination == source) {
        YLOG_TRACE(logger(), "Already good %1", destination);
        return m_result;
    }
    // The lists are fixed before anything changes. A file that arrives later is not moved, and its
    // folder then survives the rmdir below.
    QStringList folders;
    QStringList files;
    listRecursive(QDir(source), folders, files);
    m_result.files = files.size();
    m_result.folders = folders.size();
    if (!QFileInfo::exists(destination)) {
        if (m_ignore)
            m_ignore->addBusyPath(destination, BusyLocalFolder);
        const bool made = QDir().mkpath(destination);
        if (m_ignore)
            m_ignore->finishPath(destination, BusyLocalFolder);
        if (!made) {
            YLOG_ERROR(logger(), "Unable to create root folder for move :S %1", source);
            m_result.destinationFailed = true;
            return m_result;
        }
    }
    // Folders already at the destination are merged into. A folder that cannot be made is only
    // logged here, as the failure counters are kept per file.
    for (const QString &folder : qAsConst(folders)) {
        const QString target = rebase(folder, source, destination);
        if (target.isEmpty() || QFileInfo::exists(target))
            continue;
        if (m_ignore)
            m_ignore->addBusyPath(target, BusyLocalFolder);
        if (!QDir().mkpath(target))
            YLOG_TRACE(logger(), "Unable to mkpath %1", target);
        if (m_ignore)
            m_ignore->finishPath(target, BusyLocalFolder);
    }
    for (const QString &file : qAsConst(files)) {
        const QString target = rebase(file, source, destination);
        if (m_ignore) {
            m_ignore->addBusyPath(file, BusyLocalDelete);
            m_ignore->addBusyPath(target, BusyLocalWrite);
            m_ignore->addBusyPaths(file, target);
        }
        const bool moved = !target.isEmpty() && moveFile(file, target);
        if (moved) {
            // Read at the target, since the file has left its old path.
            m_result.bytes += QFileInfo(target).size();
        } else {
            YLOG_ERROR(logger(), "Unable to move file %1 >> %2", file, target);
            ++m_result.failedFiles;
            if (!readable(file))
                ++m_result.unreadableFiles;
        }
        if (m_ignore) {
            m_ignore->finishPath(file, BusyLocalDelete);
            m_ignore->finishPath(target, BusyLocalWrite);
            m_ignore->finishRename(file, target);
        }
        if (!target.isEmpty() && isDesktopIni(target)) {
            if (!hasDesktopIni(parentOf(target)))
                YLOG_ERROR(logger(), "Unable to reset shared folder icon %1", target);
        } else if (!target.isEmpty() && isShareDotfile(target)) {
            FileSystem::SetHidden(target);
            YLOG_TRACE(logger(), "Hid %1", lastSection(target));
        }
        if (moved)
            YLOG_TRACE(logger(), "Moved file %1 %2", file, target);
    }
    const QString absoluteSource = QFileInfo(source).absoluteFilePath();
    QStringList deepestFirst = folders;
    // More slashes means deeper: "/s/a/b" (3) comes before "/s/a" (2). The order among equals does
    // not matter, as neither can contain the other. The source itself goes last.
    std::sort(deepestFirst.begin(), deepestFirst.end(),
              [](const QString &a, const QString &b) { return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/')); });
    deepestFirst.append(absoluteSource);
    if (m_result.failedFiles > 0) {
        // What could not move stays where it was, and with it the source.
        YLOG_TRACE(logger(), "Keeping source folder %1: %2 file(s) could not move", absoluteSource,
                   m_result.failedFiles);
        return m_result;
    }
    for (const QString &folder : qAsConst(deepestFirst)) {
        if (m_ignore)
            m_ignore->addBusyPath(folder, BusyLocalDelete);
    }
    // Every file has left: only empty folders remain, deepest first. A folder
    // that is not empty (something arrived meanwhile) stays with its content.
    int kept = 0;
    for (const QString &folder : qAsConst(deepestFirst)) {
        // rmdir refuses a folder with content, so nothing in it can be lost; one already gone
        // counts as removed. A late file in "/s/a" makes both "/s/a" and "/s" stay, and kept
        // becomes 2.
        if (::rmdir(QFile::encodeName(folder).constData()) != 0 && errno != ENOENT)
            ++kept;
        if (m_ignore)
            m_ignore->finishPath(folder, BusyLocalDelete);
    }
    if (kept == 0)
        YLOG_TRACE(logger(), "Deleted tree %1", absoluteSource);
    else
        YLOG_TRACE(logger(), "unable to recursivly delete %2 source folder(s) %1", absoluteSource, kept);
    return m_result;
}

} // namespace YSync
