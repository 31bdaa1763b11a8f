#pragma once

// Repairs of names that the service or the local file system cannot carry:
// trailing blanks, control characters, names not in Unicode form C and
// characters the service forbids. detect() finds the first rule that a path
// breaks and makes a transform: the path as found (source), the repaired path
// (target) and the single-section renames that turn one into the other on
// disk, deepest first. apply() performs those renames.

#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace transforms {

// The rules, in the order detect() tries them.
enum action : qint32 {
    NoAction = 0,
    RemoveWhiteSpace = 1,
    RemoveIllegalAscii = 2,
    NormalizeUnicodePath = 3,
    RemoveInvalidWindowsChars = 4,
};

// "NoAction", "RemoveWhiteSpace", ...; "Invalid" for any other code.
QString action_name(int action);

// One rename of one section: from is a full path, to the same path with its
// last section rewritten.
struct fix
{
    QString from;
    QString to;
};
using fix_ptr = std::shared_ptr<fix>;

// The outcome of apply(): code 0 success, 1 a rename failed (fix names it).
// path is the path the renames produced so far (see transform::result).
struct transform_error
{
    enum Code { Success = 0, RenameFailed = 1 };
    int code = Success;
    fix_ptr failed;
    QString path;
};
using transform_error_ptr = std::shared_ptr<transform_error>;

class transform;
transform_error_ptr apply(const std::shared_ptr<transform> &t);

class transform : public std::enable_shared_from_this<transform>
{
public:
    // The no-action transform: empty paths, no fixes.
    transform();
    // A transform of source by the rule `action`; its fixes are made here,
    // and the folder flag is read from the disk.
    transform(const QString &source, const QString &target, qint32 action);

    QString source() const;
    QString target() const;
    qint32 action() const { return m_action; }
    qint32 id() const { return m_id; }
    bool isFolder() const { return m_folder; }
    // Whether the repaired path keeps every section a name in its own folder
    // (sound_repair) and, below the root, never climbs above the root by a
    // "..". One that does not is no repair: apply() and the renames on the
    // service refuse it, and the path stays out of sync, shown as a repair
    // that could not be done.
    bool isSound() const { return m_sound; }
    // The path the renames have produced so far: the source with every
    // section renamed so far replaced by the name it really got (a conflict
    // name where the repaired name was taken). Equals the target once all
    // fixes are done without a conflict.
    QString result() const;

    // The renames still to do, in order.
    std::vector<fix_ptr> fixes() const;
    // "<action> <source> >> <target>\n", then "\t[from] >> [to]\n" for each
    // fix still to do.
    QString describe() const;

    // Adds a callback run when the index resolves the transform; answers the
    // transform itself.
    std::shared_ptr<transform> onResolved(std::function<void()> callback);
    // A copy of the callbacks.
    std::vector<std::function<void()>> callbacks() const;

    // The remote transformer gives a taken target the next conflict name.
    void setTarget(const QString &target);
    // For a source that is not on this disk (a path on the service), the
    // caller that knows its kind says whether it is a folder.
    void setFolder(bool folder);
    // Moves the transform with its folder: replaces the leading `from` of the
    // source, target, result and every fix by `to`. Only a leading prefix
    // that ends at a "/" (or the whole path) is replaced.
    void rebase(const QString &from, const QString &to);

private:
    friend transform_error_ptr apply(const std::shared_ptr<transform> &t);
    friend void followRepairedFolders(transform &t);
    friend void followFoldersRepairedOtherwise(transform &t);

    mutable QMutex m_mutex;
    std::vector<fix_ptr> m_fixes;
    qint32 m_id = 0;
    std::vector<std::function<void()>> m_callbacks;
    bool m_folder = false;
    bool m_sound = true;
    QString m_source;
    QString m_target;
    QString m_result;
    qint32 m_action = NoAction;
};
using transform_ptr = std::shared_ptr<transform>;

// The local sync root. Rules are tested, and rewrites made, on what follows
// it; its own sections are never renamed, and no rename leaves it.
void set_root_prefix(const QString &prefix);
QString root_prefix();

// Whether target repairs source without leaving its folder: as many "/"
// sections, and every section it changed a name (not empty, "." or "..").
bool sound_repair(const QString &source, const QString &target);

// The first rule that the path breaks, as a new transform; the shared
// no-action transform when it breaks none.
transform_ptr detect(const QString &path);
// The rewrite of path by one rule (the path unchanged for NoAction).
QString rewrite(qint32 action, const QString &path);
// Whether the path breaks the rule.
bool matches(qint32 action, const QString &path);

// The path with every folder on the way that is gone from disk, and whose
// name repaired by every rule is a folder there, under that repaired name:
// where the path is now when a repair renamed such folders after it was
// taken. The renamed folders, as (old, new) paths, go to renamed when given.
QString follow_repaired_folders(const QString &path, QList<QPair<QString, QString>> *renamed = nullptr);

// Performs the transform's renames that are still to do, on disk. An
// unsound transform renames nothing and fails at its first fix. A fix
// whose source is gone and whose target exists counts as done (for a folder
// on the way, the transform moves into the repaired folder); a target that
// exists otherwise makes the rename go to the next free conflict name. Done
// fixes leave the transform, so a later apply goes on where this one stopped.
transform_error_ptr apply(const transform_ptr &t);

// The next value of the process-wide id counter (first 1).
qint32 next_id();

} // namespace transforms

Q_DECLARE_METATYPE(transforms::transform_ptr)
