/*
 * Serves the local file system as a lazily read tree with a check box in the first column. The
 * constructor fills the top level and takes over the current patterns; deeper folders are read by
 * load(), called by find() on its way down and by openPath() for its target. A click goes through
 * setData() into one of two pending sets, commitExcludes() sends both out, and excludesAdded() and
 * excludesRemoved() take the paths out again. data() derives box, tooltip and colour from the
 * pending sets, stateOf() and m_excluder.
 */
#include "yfilesystemmodel.h"

#include "filesystem.h"
#include "logging.h"
#include "mountpointmodel.h"
#include "utils.h"

#include <QBrush>
#include <QDir>
#include <QFileIconProvider>
#include <QLocale>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YFSM");
    return l;
}

// One for the process, never freed: icons and type texts.
QFileIconProvider *icons()
{
    static QFileIconProvider *provider = new QFileIconProvider;
    return provider;
}

// Strictly below: compared exactly, as two names that differ in case are two
// files here.
bool below(const QString &path, const QString &folder)
{
    // With folder "/home", "/home/ann" passes, while "/homework" has the prefix but a "w" at
    // position 5 and fails. A folder that ends in a slash, such as "/", already has its separator
    // inside the prefix. The size test also keeps at() within the path.
    if (folder.isEmpty() || path.size() <= folder.size() || !path.startsWith(folder))
        return false;
    return folder.endsWith(QLatin1Char('/')) || path.at(folder.size()) == QLatin1Char('/');
}

QString firstPart(const QString &path)
{
    return path.split(QLatin1Char('/')).value(0);
}

} // namespace

// Marked as loaded so that load() would never list it: its path is empty, and QDir takes an empty
// path as the working directory.
YFileSystemItem::YFileSystemItem() : m_loaded(true) {}

// The QObject parent owns the item, so freeing the root frees the tree. Entering the item in the
// parent's child list is left to append().
YFileSystemItem::YFileSystemItem(const QFileInfo &info, YFileSystemItem *parent, bool topLevel)
    : QObject(parent), m_parent(parent), m_info(info)
{
    if (topLevel) {
        // canonicalFilePath() is empty for a path that does not exist on disk, as can happen with
        // a "//server" entry.
        const QString canonical = info.canonicalFilePath().isEmpty() ? info.absoluteFilePath() : info.canonicalFilePath();
        m_path = canonical.normalized(QString::NormalizationForm_C);
        // The file system's root keeps "/" as its name.
        m_name = m_path;
        // Shortens the shown name only: "C:/" has three characters and appears as "C:", while
        // m_path keeps the slash.
        if (m_name.size() == 3 && m_name.endsWith(QLatin1Char('/')))
            m_name.chop(1);
    } else {
        m_name = info.fileName();
        m_path = parent->path().endsWith(QLatin1Char('/')) ? parent->path() + m_name
                                                           : parent->path() + QLatin1Char('/') + m_name;
    }
}

int YFileSystemItem::row() const
{
    // Searches the siblings, so the cost grows with the folder's size. An item that has not been
    // appended yet gives -1.
    return m_parent ? m_parent->m_children.indexOf(const_cast<YFileSystemItem *>(this)) : 0;
}

void YFileSystemItem::append(YFileSystemItem *child)
{
    m_children.append(child);
}

YFileSystemItem *YFileSystemItem::child(const QString &name) const
{
    for (YFileSystemItem *c : m_children) {
        if (c->m_name == name)
            return c;
    }
    return nullptr;
}

QList<QFileInfo> YFileSystemItem::listing(const QString &path)
{
    // Without NoDotAndDotDot each folder would hold "." and ".." as children, and the tree would
    // have no end.
    const QFileInfoList entries = QDir(path).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::AllDirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    QList<QFileInfo> out;
    for (const QFileInfo &e : entries) {
        if (e.isDir())
            out << e;
    }
    for (const QFileInfo &e : entries) {
        if (!e.isDir())
            out << e;
    }
    return out;
}

void YFileSystemModel::load(YFileSystemItem *item)
{
    if (!item || item->isLoaded() || item->info().isFile())
        return;
    const QList<QFileInfo> found = YFileSystemItem::listing(item->path());
    // Marked before the rows are announced, so a view that reacts to the signal cannot start a
    // second read. An empty or unreadable folder is marked too and is not listed again.
    item->markLoaded();
    // An empty range must not be announced, as its last row would be -1; three entries give the
    // range 0 to 2.
    if (found.isEmpty())
        return;
    beginInsertRows(indexOf(item, 0), 0, found.size() - 1);
    for (const QFileInfo &e : found)
        item->append(new YFileSystemItem(e, item, false));
    endInsertRows();
}

YFileSystemModel::YFileSystemModel(const QString &root, MountpointModel *mountpoints, QObject *parent)
    : QAbstractItemModel(parent), m_mountpoints(mountpoints), m_root(std::make_unique<YFileSystemItem>()),
      m_rootPath(root)
{
    m_headers << tr("Name") << tr("Size") << tr("Type") << tr("Date Modified");
    if (m_mountpoints) {
        const YExcluder::YExcludes current = m_mountpoints->currentExcludes();
        for (auto it = current.constBegin(); it != current.constEnd(); ++it)
            m_excluder.add(it.value());
    }
    for (const QString &p : m_excluder.pathPatterns())
        m_committed.insert(p);
    // On this system the drives are the one root "/".
    for (const QFileInfo &drive : QDir::drives())
        addTopLevel(drive);
    if (m_mountpoints) {
        for (const Mountpoint &mp : m_mountpoints->mountpoints()) {
            if (mp.location != 3)
                continue;
            const QStringList parts = mp.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
            if (parts.isEmpty())
                continue;
            const QString server = parts.first();
            bool known = false;
            for (YFileSystemItem *top : m_root->children())
                known = known || firstPart(top->path()) == server;
            if (known)
                continue;
            YLOG_TRACE(logger(), "Should dd remote mountpoint to list : %1 %2", server, mp.path);
            addTopLevel(QFileInfo(QStringLiteral("//") + server));
        }
    }
}

YFileSystemModel::~YFileSystemModel() = default;

// Announces no row, which is fine in the constructor, where no view is attached yet;
// addNetworkMountpoint() has to announce it itself.
void YFileSystemModel::addTopLevel(const QFileInfo &info)
{
    m_root->append(new YFileSystemItem(info, m_root.get(), true));
}

bool YFileSystemModel::isProtected(const QString &path) const
{
    return !m_appData.isEmpty() && (path == m_appData || below(path, m_appData));
}

// Committed patterns are tried first, and pending additions count only if none of those touches
// the path. With "/home/ann" committed, that path is Excluded, "/home/ann/x" BelowExcluded and
// "/home" AboveExcluded. Once its removal is pending, the latter two become BelowRemoval, but the
// path itself is still Excluded, so callers have to look in m_pendingRemove before they ask here.
int YFileSystemModel::stateOf(const QString &path) const
{
    for (const QString &e : m_committed) {
        if (e == path)
            return Excluded;
        if (below(path, e)) {
            for (const QString &r : m_pendingRemove) {
                if (below(path, r) || path == r)
                    return BelowRemoval;
            }
            return BelowExcluded;
        }
        if (below(e, path)) {
            for (const QString &r : m_pendingRemove) {
                if (below(r, path))
                    return BelowRemoval;
            }
            return AboveExcluded;
        }
    }
    for (const QString &a : m_pendingAdd) {
        if (a == path)
            return Excluded;
        if (below(path, a))
            return BelowAddition;
        if (below(a, path))
            return AboveAddition;
    }
    return Untouched;
}

// Never null: an invalid index is Qt's sign for the top of the tree and maps to the hidden root,
// so callers that need a real entry test isRoot().
YFileSystemItem *YFileSystemModel::itemForIndex(const QModelIndex &index) const
{
    if (!index.isValid() || !index.internalPointer())
        return m_root.get();
    return static_cast<YFileSystemItem *>(index.internalPointer());
}

QString YFileSystemModel::pathOf(const QModelIndex &index) const
{
    if (!index.isValid() || !index.internalPointer())
        return QString();
    return itemForIndex(index)->path();
}

QModelIndex YFileSystemModel::indexOf(YFileSystemItem *item, int column) const
{
    if (!item || item->isRoot())
        return QModelIndex();
    return createIndex(item->row(), column, item);
}

// With loading set, each folder on the way is read before its child is looked up. Without it only
// entries already read are found, so null may just mean "not read yet".
YFileSystemItem *YFileSystemModel::find(const QString &path, bool loading) const
{
    if (path.isEmpty())
        return nullptr;
    YFileSystemItem *at = m_root.get();
    // The top level is matched by its whole path ("/" or "//server").
    YFileSystemItem *top = nullptr;
    // Several top-level paths can fit, and the longest wins: "//srv/share" is below both "/" and
    // "//srv", and taking "//srv" leaves "/share", that is the one part "share".
    for (YFileSystemItem *t : m_root->children()) {
        if ((path == t->path() || below(path, t->path())) && (!top || t->path().size() > top->path().size()))
            top = t;
    }
    if (!top)
        return nullptr;
    at = top;
    const QStringList parts = path.mid(top->path().size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        if (loading)
            const_cast<YFileSystemModel *>(this)->load(at);
        at = at->child(part);
        if (!at)
            return nullptr;
    }
    return at;
}

// Does not read the disk, so an entry in an unread folder yields an invalid index; the slots below
// then skip its dataChanged.
QModelIndex YFileSystemModel::indexForPath(const QString &path, int column) const
{
    return indexOf(find(path, false), column);
}

bool YFileSystemModel::isDir(const QModelIndex &index) const
{
    YFileSystemItem *item = itemForIndex(index);
    return !item->isRoot() && item->info().isDir();
}

bool YFileSystemModel::isFile(const QModelIndex &index) const
{
    YFileSystemItem *item = itemForIndex(index);
    return !item->isRoot() && item->info().isFile();
}

bool YFileSystemModel::isDrive(const QModelIndex &index) const
{
    YFileSystemItem *item = itemForIndex(index);
    return !item->isRoot() && item->parentItem() == m_root.get();
}

QModelIndex YFileSystemModel::setRootPath(const QString &path)
{
    m_rootPath = path;
    return openPath(path);
}

// The path is remembered even if it is not found. find() reads the folders leading to it, and
// load() then the folder itself, so that the returned index has its rows.
QModelIndex YFileSystemModel::openPath(const QString &path, bool)
{
    m_rootPath = path;
    YFileSystemItem *item = find(path, true);
    if (!item)
        return QModelIndex();
    load(item);
    return indexOf(item, 0);
}

void YFileSystemModel::addNetworkMountpoint(QString path)
{
    YLOG_TRACE(logger(), "Adding %1", path);
    YLOG_TRACE(logger(), "Added %1", path);
    // "//srv/share" splits into "", "", "srv" and "share", so the server is part 2, and at(2)
    // needs at least three parts.
    const QStringList parts = path.split(QLatin1Char('/'));
    if (parts.size() < 3 || !path.startsWith(QLatin1String("//")))
        return;
    const QString server = QStringLiteral("//") + parts.at(2);
    for (YFileSystemItem *top : m_root->children()) {
        if (top->path() == server)
            return;
    }
    const int at = m_root->children().size();
    beginInsertRows(QModelIndex(), at, at);
    addTopLevel(QFileInfo(server));
    endInsertRows();
    find(path, true);
}

void YFileSystemModel::refreshIndex(QModelIndex index)
{
    emit dataChanged(index, index);
}

void YFileSystemModel::excludes(YExcluder::YExcludes) {}

// The pending sets stay filled here: excludesAdded() and excludesRemoved() empty them path by
// path, so the commit alone does not turn hasPendingChanges() false. m_excluder takes the changes
// at once.
void YFileSystemModel::commitExcludes()
{
    YExcluder::YExcludes added;
    for (const QString &p : qAsConst(m_pendingAdd)) {
        // The pending sets know no mount point, so each path goes out under the same key, -1.
        added.insert(-1, p);
        m_excluder.add(p);
    }
    YExcluder::YExcludes removed;
    for (const QString &p : qAsConst(m_pendingRemove)) {
        removed.insert(-1, p);
        m_excluder.remove(p);
    }
    emit updatedExcludes(added, removed);
}

void YFileSystemModel::cancelExcludes()
{
    // The boxes of the dropped changes show their stored state again.
    const QSet<QString> dropped = m_pendingAdd + m_pendingRemove;
    // Emptied before the signals, because views answer dataChanged by calling data(), which would
    // still see the pending change.
    m_pendingAdd.clear();
    m_pendingRemove.clear();
    for (const QString &path : dropped) {
        const QModelIndex at = indexForPath(path, 0);
        if (at.isValid())
            emit dataChanged(at, at);
    }
    if (!dropped.isEmpty())
        emit modelchanged();
}

void YFileSystemModel::excludesAdded(int mountpointId, QStringList paths, bool)
{
    for (const QString &p : paths) {
        m_pendingAdd.remove(p);
        YLOG_TRACE(logger(), "adding exclude for path [%1] on mountpoint %2", p, mountpointId);
        m_excluder.add(p);
        const QModelIndex at = indexForPath(p, 0);
        if (at.isValid())
            emit dataChanged(at, at);
    }
}

void YFileSystemModel::excludesRemoved(int mountpointId, QStringList paths)
{
    for (const QString &p : paths) {
        m_pendingRemove.remove(p);
        YLOG_TRACE(logger(), "removing path [%1] from excludes on mountpoint %2", p, mountpointId);
        m_excluder.remove(p);
        const QModelIndex at = indexForPath(p, 0);
        if (at.isValid())
            emit dataChanged(at, at);
    }
}

// Children hang on column 0 only, the usual Qt convention. The item pointer stored in the index is
// what itemForIndex() gets back.
QModelIndex YFileSystemModel::index(int row, int column, const QModelIndex &parent) const
{
    if (parent.isValid() && parent.column() != 0)
        return QModelIndex();
    if (row < 0 || column < 0 || column >= m_headers.size())
        return QModelIndex();
    YFileSystemItem *p = itemForIndex(parent);
    if (row >= p->children().size())
        return QModelIndex();
    return createIndex(row, column, p->children().at(row));
}

QModelIndex YFileSystemModel::parent(const QModelIndex &child) const
{
    if (!child.isValid() || !child.internalPointer())
        return QModelIndex();
    YFileSystemItem *item = itemForIndex(child);
    YFileSystemItem *p = item->parentItem();
    if (!p || p->isRoot())
        return QModelIndex();
    return createIndex(p->row(), 0, p);
}

// Counts what has been read and does not start a read: a folder has 0 rows until load() has run
// for it.
int YFileSystemModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid() && parent.column() != 0)
        return 0;
    return itemForIndex(parent)->children().size();
}

int YFileSystemModel::columnCount(const QModelIndex &) const
{
    return m_headers.size();
}

QVariant YFileSystemModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_headers.size())
        return m_headers.at(section);
    return QVariant();
}

// Columns other than the first and protected entries are checkable here too; data() gives a check
// state for column 0 only, and setData() refuses protected paths.
Qt::ItemFlags YFileSystemModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled;
}

QVariant YFileSystemModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return QVariant();
    YFileSystemItem *item = itemForIndex(index);
    const QString path = item->path();
    const bool protectedPath = isProtected(path);
    const QString matching = m_excluder.matchingPattern(path);
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case 0:
            return item->name();
        case 1:
            return item->info().isFile() ? QVariant(format_size(FileSystem::FileSize(item->info()))) : QVariant();
        case 2:
            return item->isRoot() ? QVariant() : QVariant(icons()->type(item->info()));
        case 3:
            return item->isRoot() ? QVariant()
                                  : QVariant(item->info().lastModified().toString(QLocale::system().dateFormat()));
        default:
            return QVariant();
        }
    case Qt::DecorationRole:
        return index.column() == 0 && !item->isRoot() ? QVariant(icons()->icon(item->info())) : QVariant();
    // The first test that fits decides: the user's pending changes, then the protected folder,
    // then stateOf(), and m_excluder only for paths that stateOf() calls Untouched.
    case Qt::ToolTipRole: {
        if (m_pendingAdd.contains(path))
            return tr("Exclude added. To confirm press 'Apply'");
        // The pattern is tested besides the path because setData() can queue the matching pattern
        // instead of the path itself.
        if (m_pendingRemove.contains(path) || (!matching.isEmpty() && m_pendingRemove.contains(matching)))
            return tr("Exclude removed. To confirm press 'Apply'");
        if (protectedPath)
            return tr("The client application data folder. Cannot be unexcluded");
        switch (stateOf(path)) {
        case BelowExcluded:
            return tr("A folder above is excluded");
        case AboveExcluded:
        case AboveAddition:
            return tr("A subfolder or file is excluded");
        case Excluded:
            return tr("Excluded by you");
        case BelowRemoval:
            return tr("Parent exclude removed. To confirm press 'Apply'");
        case BelowAddition:
            return tr("Parent exclude added. To confirm press 'Apply'");
        default:
            switch (m_excluder.excludeState(path)) {
            case 1:
            case 2:
                return tr("Excluded by you");
            case 3:
            case 4:
                return tr("Permanently excluded. Cannot be changed");
            default:
                return QVariant();
            }
        }
    }
    case Qt::ForegroundRole:
        if (index.column() != 0)
            return QVariant();
        if (protectedPath)
            return QBrush(Qt::gray);
        if (m_pendingAdd.contains(path) || m_pendingRemove.contains(path))
            return QBrush(Qt::black);
        if (stateOf(path) == Untouched)
            return QBrush(m_excluder.excludeState(path) > 3 ? Qt::gray : Qt::black);
        return QBrush(Qt::black);
    case Qt::CheckStateRole:
        if (index.column() != 0)
            return QVariant();
        if (protectedPath || m_pendingAdd.contains(path))
            return Qt::Checked;
        if (m_pendingRemove.contains(path) || (!matching.isEmpty() && m_pendingRemove.contains(matching)))
            return Qt::Unchecked;
        // With "/home/ann" committed, "/home" is partially checked and "/home/ann/x" checked;
        // while the removal is pending, both are unchecked.
        switch (stateOf(path)) {
        case AboveExcluded:
        case AboveAddition:
            return Qt::PartiallyChecked;
        case BelowRemoval:
            return Qt::Unchecked;
        case BelowExcluded:
        case Excluded:
        case BelowAddition:
            return Qt::Checked;
        default:
            switch (m_excluder.excludeState(path)) {
            case 2:
                return Qt::PartiallyChecked;
            case 1:
            case 3:
            case 4:
                return Qt::Checked;
            default:
                return Qt::Unchecked;
            }
        }
    default:
        return QVariant();
    }
}

// The value is ignored, as the new state follows from the current one. An accepted click only
// alters the pending sets; m_excluder is untouched until commitExcludes().
bool YFileSystemModel::setData(const QModelIndex &index, const QVariant &, int role)
{
    if (!index.isValid() || role != Qt::CheckStateRole)
        return false;
    YFileSystemItem *item = itemForIndex(index);
    const QString path = item->path();
    if (isProtected(path))
        return false;
    // A click on a pending path takes the change back. This comes before the checks below, which
    // could refuse it.
    if (m_pendingAdd.remove(path) || m_pendingRemove.remove(path)) {
        emit dataChanged(index, index);
        emit modelchanged();
        return true;
    }
    if (stateOf(path) == BelowExcluded)
        return false;
    const QString matching = m_excluder.matchingPattern(path);
    QString change;
    bool adding = false;
    // State 0 queues the path as an addition and 1 as a removal. State 3 queues the pattern that
    // matched, which need not equal the path; other states are refused.
    switch (m_excluder.excludeState(path)) {
    case 0:
        change = path;
        adding = true;
        break;
    case 1:
        change = path;
        break;
    case 3:
        if (matching.isEmpty())
            return false;
        change = matching;
        break;
    default:
        return false;
    }
    // A change can alter the boxes of entries above and below too, so the views refresh as a whole
    // instead of at one index. No row moves, so stored indexes stay valid.
    emit layoutAboutToBeChanged();
    if (adding)
        m_pendingAdd.insert(change);
    else
        m_pendingRemove.insert(change);
    emit layoutChanged();
    emit modelchanged();
    return true;
}

bool YFileSystemProxyModel::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    auto *model = qobject_cast<YFileSystemModel *>(sourceModel());
    if (!model)
        return QSortFilterProxyModel::lessThan(left, right);
    // The top level (the root and network servers) in their own order.
    if (model->isDrive(left) || model->isDrive(right))
        return left.row() < right.row();
    if (left.column() == 0) {
        const bool l = model->isDir(left);
        const bool r = model->isDir(right);
        // For a descending sort the proxy calls this with the two sides swapped, so the answer is
        // turned too: with a file left and a folder right, r is true and the folder still comes
        // first.
        if (l != r)
            return sortOrder() == Qt::AscendingOrder ? l : r;
        return QSortFilterProxyModel::lessThan(left, right);
    }
    if (left.column() == 1) {
        if (model->isFile(left) != model->isFile(right))
            return false;
        // Compares bytes, not the formatted text of the column, in which "10" would sort before
        // "9". Folders count as 0 and so tie with each other.
        const qint64 ls = model->isFile(left) ? model->itemForIndex(left)->info().size() : 0;
        const qint64 rs = model->isFile(right) ? model->itemForIndex(right)->info().size() : 0;
        return ls < rs;
    }
    return QSortFilterProxyModel::lessThan(left, right);
}
