#include "transform.h"

#include "filesystem.h"
#include "logging.h"
#include "pathblacklist.h"
#include "utils.h"

#include <QMutexLocker>
#include <QReadWriteLock>
#include <QStringList>

#include <algorithm>
#include <array>
#include <atomic>

namespace transforms {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("TRANSFORMS");
    return l;
}

const int kTransformMetaType = qRegisterMetaType<transform_ptr>("transforms::transform_ptr");

std::atomic<qint32> g_nextId{1};

QReadWriteLock g_prefixLock;
QString g_prefix;

// Conflict names tried on disk before a rename gives up.
constexpr int MaxConflictSteps = 1000;

QString prefix()
{
    QReadLocker lock(&g_prefixLock);
    return g_prefix;
}

// The length of the root prefix at the start of path: 0 when the path does
// not start with it on a section boundary.
int prefixLength(const QString &root, const QString &path)
{
    if (root.isEmpty() || !path.startsWith(root))
        return 0;
    if (path.size() == root.size() || root.endsWith(QLatin1Char('/')) || path.at(root.size()) == QLatin1Char('/'))
        return root.size();
    return 0;
}

bool ruleMatches(qint32 action, const QString &path, const QString &root)
{
    const QString rest = path.mid(prefixLength(root, path));
    switch (action) {
    case RemoveWhiteSpace:
        // A trailing blank counts on the whole path; a blank before a "/"
        // only after the root.
        return path.endsWith(QLatin1Char(' ')) || rest.contains(QLatin1String(" /"));
    case RemoveIllegalAscii:
        return has_control_char(rest);
    case NormalizeUnicodePath:
        return rest != rest.normalized(QString::NormalizationForm_C);
    case RemoveInvalidWindowsChars:
        return has_invalid_char(rest);
    default:
        return false;
    }
}

QString ruleRewrite(qint32 action, const QString &path, const QString &root)
{
    const int keep = prefixLength(root, path);
    QString rest = path.mid(keep);
    switch (action) {
    case RemoveWhiteSpace:
        while (rest.endsWith(QLatin1Char(' ')))
            rest.chop(1);
        while (rest.contains(QLatin1String(" /")))
            rest.replace(QLatin1String(" /"), QLatin1String("/"));
        break;
    case RemoveIllegalAscii:
        for (QChar &c : rest) {
            if (is_control_char(c))
                c = QLatin1Char('_');
        }
        break;
    case NormalizeUnicodePath:
        rest = rest.normalized(QString::NormalizationForm_C);
        break;
    case RemoveInvalidWindowsChars:
        for (QChar &c : rest) {
            if (is_invalid_char(c))
                c = QLatin1Char('_');
        }
        break;
    default:
        break;
    }
    return path.left(keep) + rest;
}

// `from` with a leading `prefix` (whole path or up to a "/") replaced by `to`.
QString rebased(const QString &path, const QString &from, const QString &to)
{
    if (from.isEmpty() || !path.startsWith(from))
        return path;
    if (path.size() != from.size() && !from.endsWith(QLatin1Char('/')) && path.at(from.size()) != QLatin1Char('/'))
        return path;
    return to + path.mid(from.size());
}

bool below(const QString &root, const QString &path)
{
    return root == QLatin1String("/") ? path.size() > 1 && path.startsWith(root) : FileSystem::IsSubPath(root, path);
}

// One rename that never replaces an existing entry. Below the root prefix the
// rename is made from the root down without following links, so it cannot
// lead outside the sync folder; a path outside a set root is refused.
bool renameEntry(const QString &root, const QString &from, const QString &to)
{
    if (root.isEmpty())
        return FileSystem::Rename(from, to);
    if (!below(root, from) || !below(root, to)) {
        YLOG_WARN(logger(), "Refusing rename outside the sync root %1: %2 >> %3", Log::escaped(root),
                  Log::escaped(from), Log::escaped(to));
        return false;
    }
    const Error err = FileSystem::Backend()->renameBelow(root, from, to, false);
    if (err.isError())
        YLOG_DEBUG(logger(), "Rename %1 >> %2 failed: %3", Log::escaped(from), Log::escaped(to), err.message());
    return !err.isError();
}

QString lastSection(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

bool isName(const QString &section)
{
    return !section.isEmpty() && section != QLatin1String(".") && section != QLatin1String("..");
}

// Whether a path below the root, given by what follows the root, stays in it
// all the way: no ".." climbs above the root. One that does leads out of the
// sync folder, and the names after it (even the root's own name again) are
// entries outside it, or the root itself, that no repair may rename.
bool staysBelowRoot(const QString &rest)
{
    int depth = 0;
    for (const QString &section : rest.split(QLatin1Char('/'))) {
        if (section == QLatin1String("..")) {
            if (--depth < 0)
                return false;
        } else if (isName(section)) {
            ++depth;
        }
    }
    return true;
}

transform_error_ptr failure(const fix_ptr &f, const QString &path)
{
    auto e = std::make_shared<transform_error>();
    e->code = transform_error::RenameFailed;
    e->failed = f;
    e->path = path;
    return e;
}

} // namespace

QString action_name(int action)
{
    switch (action) {
    case NoAction:
        return QStringLiteral("NoAction");
    case RemoveWhiteSpace:
        return QStringLiteral("RemoveWhiteSpace");
    case RemoveIllegalAscii:
        return QStringLiteral("RemoveIllegalAscii");
    case NormalizeUnicodePath:
        return QStringLiteral("NormalizeUnicodePath");
    case RemoveInvalidWindowsChars:
        return QStringLiteral("RemoveInvalidWindowsChars");
    default:
        return QStringLiteral("Invalid");
    }
}

bool sound_repair(const QString &source, const QString &target)
{
    const QStringList from = source.split(QLatin1Char('/'));
    const QStringList to = target.split(QLatin1Char('/'));
    if (from.size() != to.size())
        return false;
    for (int i = 0; i < to.size(); ++i) {
        if (to.at(i) != from.at(i) && !isName(to.at(i)))
            return false;
    }
    return true;
}

qint32 next_id()
{
    return g_nextId.fetch_add(1);
}

void set_root_prefix(const QString &root)
{
    QWriteLocker lock(&g_prefixLock);
    g_prefix = root;
}

QString root_prefix()
{
    return prefix();
}

bool matches(qint32 action, const QString &path)
{
    return ruleMatches(action, path, prefix());
}

QString rewrite(qint32 action, const QString &path)
{
    return ruleRewrite(action, path, prefix());
}

transform::transform() = default;

transform::transform(const QString &source, const QString &target, qint32 action)
    : m_id(next_id())
    , m_folder(FileSystem::IsDir(source))
    , m_source(source)
    , m_target(target)
    , m_result(source)
    , m_action(action)
{
    const QString root = prefix();
    const int rootLength = prefixLength(root, source);
    QStringList sections = source.split(QLatin1Char('/'));
    for (int n = sections.size() - 1; n > 0; --n) {
        const QString section = sections.takeLast();
        const QString parent = sections.join(QLatin1Char('/'));
        // The sections of the root itself are never renamed.
        if (rootLength > 0 && parent.size() + 1 + section.size() <= rootLength)
            break;
        if (!ruleMatches(action, section, QString()))
            continue;
        auto f = std::make_shared<fix>();
        f->from = parent + QLatin1Char('/') + section;
        f->to = parent + QLatin1Char('/') + ruleRewrite(action, section, QString());
        // A repair never gives a name the engine keeps for itself.
        if (!isName(lastSection(f->to)) || YSync::isEngineName(lastSection(f->to)))
            m_sound = false;
        m_fixes.push_back(f);
    }
    if (!sound_repair(source, target) || (rootLength > 0 && !staysBelowRoot(source.mid(rootLength))))
        m_sound = false;
}

QString transform::source() const
{
    QMutexLocker lock(&m_mutex);
    return m_source;
}

QString transform::target() const
{
    QMutexLocker lock(&m_mutex);
    return m_target;
}

QString transform::result() const
{
    QMutexLocker lock(&m_mutex);
    return m_result;
}

std::vector<fix_ptr> transform::fixes() const
{
    QMutexLocker lock(&m_mutex);
    return m_fixes;
}

QString transform::describe() const
{
    QMutexLocker lock(&m_mutex);
    QString text = action_name(m_action) + QLatin1Char(' ') + m_source + QStringLiteral(" >> ") + m_target
                   + QLatin1Char('\n');
    for (const fix_ptr &f : m_fixes)
        text += QStringLiteral("\t[") + f->from + QStringLiteral("] >> [") + f->to + QStringLiteral("]\n");
    return text;
}

std::shared_ptr<transform> transform::onResolved(std::function<void()> callback)
{
    {
        QMutexLocker lock(&m_mutex);
        m_callbacks.push_back(std::move(callback));
    }
    return shared_from_this();
}

std::vector<std::function<void()>> transform::callbacks() const
{
    QMutexLocker lock(&m_mutex);
    return m_callbacks;
}

void transform::setTarget(const QString &target)
{
    QMutexLocker lock(&m_mutex);
    if (!sound_repair(m_source, target))
        m_sound = false;
    m_target = target;
}

void transform::setFolder(bool folder)
{
    QMutexLocker lock(&m_mutex);
    m_folder = folder;
}

void transform::rebase(const QString &from, const QString &to)
{
    QMutexLocker lock(&m_mutex);
    m_source = rebased(m_source, from, to);
    m_target = rebased(m_target, from, to);
    m_result = rebased(m_result, from, to);
    for (fix_ptr &f : m_fixes) {
        // Fixes are shared with copies handed out earlier: replace, not change.
        auto moved = std::make_shared<fix>();
        moved->from = rebased(f->from, from, to);
        moved->to = rebased(f->to, from, to);
        f = moved;
    }
}

transform_ptr detect(const QString &path)
{
    static const transform_ptr none = std::make_shared<transform>();
    const QString root = prefix();
    // Most paths are plain ASCII with no blank at an end of a name and no
    // character a rule repairs: no rule matches them, and one look at each
    // character tells so.
    static const std::array<bool, 0x80> repaired = [] {
        std::array<bool, 0x80> table{};
        for (ushort u = 0; u < 0x80; ++u)
            table[u] = is_control_char(QChar(u)) || is_invalid_char(QChar(u));
        return table;
    }();
    if (!path.endsWith(QLatin1Char(' '))) {
        bool plain = true;
        const int size = path.size();
        for (int i = prefixLength(root, path); plain && i < size; ++i) {
            const ushort u = path.at(i).unicode();
            plain = u < 0x80 && !repaired[u] && !(u == ' ' && i + 1 < size && path.at(i + 1) == QLatin1Char('/'));
        }
        if (plain)
            return none;
    }
    for (qint32 action : {RemoveWhiteSpace, RemoveIllegalAscii, NormalizeUnicodePath, RemoveInvalidWindowsChars}) {
        if (!ruleMatches(action, path, root))
            continue;
        const QString target = ruleRewrite(action, path, root);
        // Only a trailing blank of the root itself: nothing to repair below it.
        if (target == path)
            return none;
        return std::make_shared<transform>(path, target, action);
    }
    return none;
}

// A folder on the way to the path that was repaired already, by a repair of
// its own (the change of the folder came before the change of what is in
// it): the renames below it are made in the repaired folder. Fixes are
// deepest first, so the folders' fixes follow the path's own.
void followRepairedFolders(transform &t)
{
    for (bool moved = true; moved;) {
        moved = false;
        const std::vector<fix_ptr> fixes = t.fixes();
        for (size_t i = fixes.size(); i-- > 1 && !moved;) {
            const fix_ptr &f = fixes.at(i);
            if (FileSystem::Exists(long_path_name_win32(f->from)) || !FileSystem::Exists(f->to))
                continue;
            YLOG_DEBUG(logger(), "%1 was repaired already: going on in %2", Log::escaped(f->from), Log::escaped(f->to));
            t.rebase(f->from, f->to);
            QMutexLocker lock(&t.m_mutex);
            t.m_fixes.erase(std::remove_if(t.m_fixes.begin(), t.m_fixes.end(),
                                           [](const fix_ptr &done) { return done->from == done->to; }),
                            t.m_fixes.end());
            moved = true;
        }
    }
}

QString follow_repaired_folders(const QString &path, QList<QPair<QString, QString>> *renamed)
{
    const int rootLength = prefixLength(prefix(), path);
    const QStringList sections = path.split(QLatin1Char('/'));
    QString parent = sections.value(0);
    for (int i = 1; i + 1 < sections.size(); ++i) {
        const QString folder = parent + QLatin1Char('/') + sections.at(i);
        QString name = sections.at(i);
        if (folder.size() > rootLength && !FileSystem::Exists(long_path_name_win32(folder))) {
            for (qint32 action : {RemoveWhiteSpace, RemoveIllegalAscii, NormalizeUnicodePath, RemoveInvalidWindowsChars}) {
                if (ruleMatches(action, name, QString()))
                    name = ruleRewrite(action, name, QString());
            }
            const QString repaired = parent + QLatin1Char('/') + name;
            if (!isName(name) || name == sections.at(i) || !FileSystem::IsDir(repaired))
                name = sections.at(i);
            else if (renamed)
                renamed->append({folder, repaired});
        }
        parent += QLatin1Char('/') + name;
    }
    return sections.size() > 1 ? parent + QLatin1Char('/') + sections.last() : path;
}

// A folder on the way that a repair of another kind renamed (a forbidden
// character in the folder's name, a blank at the end of the file's): none of
// this repair's fixes names it, so the transform moves to the folder's place.
void followFoldersRepairedOtherwise(transform &t)
{
    QList<QPair<QString, QString>> renamed;
    follow_repaired_folders(t.source(), &renamed);
    for (const auto &folder : qAsConst(renamed)) {
        YLOG_DEBUG(logger(), "%1 was repaired already: going on in %2", Log::escaped(folder.first),
                   Log::escaped(folder.second));
        t.rebase(folder.first, folder.second);
        // A fix of this repair's own that the folder's repair did already.
        QMutexLocker lock(&t.m_mutex);
        t.m_fixes.erase(std::remove_if(t.m_fixes.begin(), t.m_fixes.end(),
                                       [](const fix_ptr &done) { return done->from == done->to; }),
                        t.m_fixes.end());
    }
}

transform_error_ptr apply(const transform_ptr &t)
{
    static const fix_ptr noFix = std::make_shared<fix>();
    auto done = std::make_shared<transform_error>();
    done->failed = noFix;
    if (!t)
        return done;
    if (!t->isSound()) {
        // A blank-only name, or one the repair would make "." or "..": no
        // name in its folder to rename it to.
        YLOG_DEBUG(logger(), "No repair leaves a name in its folder: %1", Log::escaped(t->describe()));
        const std::vector<fix_ptr> fixes = t->fixes();
        return failure(fixes.empty() ? noFix : fixes.front(), t->result());
    }
    const QString root = prefix();
    followRepairedFolders(*t);
    followFoldersRepairedOtherwise(*t);
    const std::vector<fix_ptr> todo = t->fixes();
    for (const fix_ptr &f : todo) {
        const QString from = long_path_name_win32(f->from);
        const QString to = f->to;
        QString produced = to;
        const bool alreadyDone = !FileSystem::Exists(from) && FileSystem::Exists(to);
        if (!alreadyDone && !renameEntry(root, from, to)) {
            if (!FileSystem::Exists(to))
                return failure(f, t->result());
            // The source went and the target is there: done meanwhile.
            if (FileSystem::Exists(from)) {
                QString candidate = to;
                for (int step = 0; FileSystem::Exists(candidate); ++step) {
                    const QString next = next_conflict_path(candidate);
                    if (next == candidate || step >= MaxConflictSteps) {
                        YLOG_WARN(logger(), "No free conflict name for %1", Log::escaped(to));
                        return failure(f, t->result());
                    }
                    candidate = next;
                }
                if (!renameEntry(root, from, candidate))
                    return failure(f, t->result());
                YLOG_DEBUG(logger(), "Renamed %1 to the conflict name %2", Log::escaped(from), Log::escaped(candidate));
                produced = candidate;
            }
        }
        QMutexLocker lock(&t->m_mutex);
        const auto it = std::find(t->m_fixes.begin(), t->m_fixes.end(), f);
        if (it != t->m_fixes.end())
            t->m_fixes.erase(it);
        const int section = f->from.count(QLatin1Char('/'));
        QStringList sections = t->m_result.split(QLatin1Char('/'));
        if (section < sections.size()) {
            sections[section] = lastSection(produced);
            t->m_result = sections.join(QLatin1Char('/'));
        }
    }
    done->path = t->result();
    return done;
}

} // namespace transforms
