/*
 * Holds the rows of the browser's tree: folders, files, revisions, search nodes with their
 * results, and the special roots. The make functions build an item and set its parent, but only
 * insertChild or appendChild puts it in the parent's list. From then on the parent owns it and
 * keeps three things in step: the order of m_children, each child's m_row and the set of keys that
 * bars duplicates. Paths are not stored for ordinary items but put together by rootPath on the way
 * up the parents.
 */
#include "treeitem.h"

#include "imageloader.h"
#include "logging.h"
#include "utils.h"
#include "ywmimetypes.h"

#include <QDateTime>
#include <QLocale>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("TREEITEM");
    return l;
}

const QString kFolderIcon = QStringLiteral(":/restore-ui/folder/folder.png");

// A service time shown in local time, in the system's short format; nothing
// for a file without the time or with one that was no date.
QString dateText(qint64 secs)
{
    if (secs == 0 || secs == InvalidServiceTime)
        return QString();
    return QLocale::system().toString(QDateTime::fromSecsSinceEpoch(secs, Qt::LocalTime), QLocale::ShortFormat);
}

// Takes off all slashes at the front: "//a/b" becomes "a/b", and a path of slashes alone becomes
// empty.
QString withoutLeadingSlash(const QString &path)
{
    int at = 0;
    while (at < path.size() && path.at(at) == QLatin1Char('/'))
        ++at;
    return path.mid(at);
}

} // namespace

// The parent is only remembered here; its child list is unchanged. A name of ".." marks the
// parent-folder row, so the functions that make files, revisions and search nodes reset the mark.
treeItem::treeItem(const QString &name, treeItem *parent)
    : m_name(name), m_parent(parent), m_isDotDot(name == QLatin1String("..")), m_iconPath(kFolderIcon)
{
}

// Deletes the whole subtree but does not leave the parent's list. A listed item must go through
// takeChild first, or the parent keeps a dangling pointer.
treeItem::~treeItem()
{
    qDeleteAll(m_children);
}

QString treeItem::rootTitle(int kind)
{
    switch (kind) {
    case Archive: return tr("Archive");
    case Trash: return tr("Trash");
    case Photos: return tr("Photos");
    default: return QString();
    }
}

treeItem *treeItem::makeRoot(int kind, treeItem *top)
{
    auto *item = new treeItem(rootTitle(kind), top);
    item->m_rootKind = kind;
    switch (kind) {
    case Archive: item->m_iconPath = QStringLiteral(":/restore-ui/roots/archive.png"); break;
    case Trash: item->m_iconPath = QStringLiteral(":/restore-ui/roots/trash.png"); break;
    case Photos: item->m_iconPath = QStringLiteral(":/restore-ui/roots/photos.png"); break;
    default: break;
    }
    return item;
}

void treeItem::fillFromFile(const YWFile &file)
{
    m_isFile = true;
    m_iconPath = ywMimeTypes::iconForMime(file.mime(), 32);
    if (!file.publicSharePath.isEmpty()) {
        m_shared = true;
        m_publicUrl = file.publicSharePath;
    }
    m_deleted = file.isDeleted();
    m_md5 = file.md5();
    m_mime = file.mime();
    m_created = file.created();
    m_modified = file.modified();
    m_updated = file.updated();
    m_size = file.size();
    const qint64 number = file.revisionNumber();
    // A revision number of 0 is kept as -1, so -1 stands for a file without a number.
    m_revisionNumber = number != 0 ? number : -1;
}

treeItem *treeItem::makeFile(const YWFile &file, treeItem *parent)
{
    auto *item = new treeItem(file.name, parent);
    item->m_isDotDot = false;
    item->fillFromFile(file);
    item->m_revisionCount = file.revisionCount();
    // The service's "abspath" of a file is the file's own server path.
    item->m_absolutePath = withoutLeadingSlash(file.absPath);
    return item;
}

treeItem *treeItem::makeSearchResult(const YWFile &file, const QString &query, treeItem *searchNode)
{
    auto *item = new treeItem(file.name, searchNode);
    item->m_isDotDot = false;
    item->fillFromFile(file);
    item->m_isSearchResult = true;
    item->m_searchText = query;
    // rootPath joins this folder and the name: "/docs/a" and "x.jpg" give "docs/a/x.jpg".
    item->m_searchFolderPath = withoutLeadingSlash(file.path);
    return item;
}

// fileItem must not be null: the name and the deleted state come from it, and rootPath later
// answers with its path. The row counts as loaded from the start.
treeItem *treeItem::makeRevision(const YWRevision &revision, treeItem *fileItem)
{
    auto *item = new treeItem(fileItem->m_name, fileItem);
    item->m_isDotDot = false;
    item->m_isFile = true;
    item->m_isRevision = true;
    item->m_isLoaded = true;
    item->m_deleted = fileItem->m_deleted;
    item->m_md5 = revision.md5;
    item->m_mime = revision.mime;
    item->m_created = revision.created;
    item->m_modified = revision.modified;
    item->m_updated = revision.updated;
    item->m_size = revision.size;
    item->m_revisionNumber = revision.number;
    item->m_iconPath = ywMimeTypes::iconForMime(revision.mime, 32);
    return item;
}

treeItem *treeItem::makeSearchNode(const QString &query, treeItem *top)
{
    auto *item = new treeItem(tr(" Search : %1").arg(query), top);
    item->m_isDotDot = false;
    item->m_isSearchNode = true;
    item->m_isLoaded = true;
    item->m_searchText = query;
    return item;
}

treeItem *treeItem::child(int row) const
{
    if (row < 0 || row >= m_children.size())
        return nullptr;
    return m_children.at(row);
}

// An item that was made but not inserted, or was taken out, gets -1 from the search in the
// parent's list. An item without a parent is row 0.
int treeItem::row() const
{
    if (!m_parent)
        return 0;
    // Kept up to date by the parent; checked, as a stale row would point elsewhere.
    if (m_parent->m_children.value(m_row) == this)
        return m_row;
    return m_parent->m_children.indexOf(const_cast<treeItem *>(this));
}

// Search results go by path, since files of the same name from different folders may stand under
// one search node. Elsewhere the name is enough.
QString treeItem::key() const
{
    return m_isSearchResult ? rootPath() : displayData(0).toString();
}

bool treeItem::appendChild(treeItem *child)
{
    return insertChild(m_children.size(), child);
}

// Takes ownership in either case: a duplicate is deleted and false returned, so the caller must
// not use the pointer after that. Even a refused child marks this item as loaded.
bool treeItem::insertChild(int row, treeItem *child)
{
    m_isLoaded = true;
    // Revision rows go by their numbers (see the model), the others by key.
    const QString k = child->m_isRevision ? QString() : child->key();
    if (!child->m_isRevision && m_childKeys.contains(k)) {
        delete child;
        return false;
    }
    // A row out of range is moved to the nearest end: with 3 children, 9 becomes 3 and -1 becomes
    // 0.
    row = qBound(0, row, m_children.size());
    child->m_parent = this;
    // The key is kept as it was entered, so that takeChild removes the same text even if the name
    // has changed since.
    child->m_key = k;
    if (!child->m_isRevision)
        m_childKeys.insert(k);
    m_children.insert(row, child);
    // Rows from the insertion point on have moved by one. Appending renumbers just the new child,
    // inserting at the front renumbers them all.
    for (int i = row; i < m_children.size(); ++i)
        m_children.at(i)->m_row = i;
    return true;
}

// The caller becomes the owner. The child still points to this parent, so it has to be deleted or
// inserted elsewhere.
treeItem *treeItem::takeChild(int row)
{
    if (row < 0 || row >= m_children.size()) {
        YLOG_ERROR(logger(), "ATTEMPTING TO REACH CHILD OUT OF BOUNDS %1 >= %2", row, m_children.size());
        return nullptr;
    }
    treeItem *child = m_children.takeAt(row);
    if (!child->m_isRevision)
        m_childKeys.remove(child->m_key);
    else
        m_revisionNumbers.remove(child->m_revisionNumber);
    for (int i = row; i < m_children.size(); ++i)
        m_children.at(i)->m_row = i;
    return child;
}

// Deletes the children, so pointers to them are void afterwards. Keys, revision numbers and both
// loaded flags are reset along with them; a key left behind would make insertChild refuse the same
// file later.
void treeItem::clearChildren()
{
    qDeleteAll(m_children);
    m_children.clear();
    m_childKeys.clear();
    m_revisionNumbers.clear();
    m_revisionsLoaded = false;
    m_isLoaded = false;
}

QVariant treeItem::displayData(int column) const
{
    if (column == 0)
        return m_name;
    if (!m_isFile)
        return QVariant();
    switch (column) {
    case 1: return tr("Complete on server");
    case 2: return format_size(m_size);
    case 3: return dateText(m_modified);
    case 4: return dateText(m_updated);
    case 5: return m_md5;
    case 6:
        // One column with two meanings: a revision shows its number, a file its count of
        // revisions. A search result stays blank, as makeSearchResult fills in no count.
        if (m_isRevision)
            return m_revisionNumber;
        return m_isSearchResult ? QVariant() : QVariant(m_revisionCount);
    case 7: return dateText(m_created);
    case 8: return m_mime;
    default: return QVariant();
    }
}

// The order of the tests matters. Special roots come first, because their names are translated and
// must not get into a path. Then a path given by the service wins over one that is put together. A
// revision has the path of its file, and an item without a parent is its own name, so "b.txt" in
// "a" under the top item "PC" gives "PC/a/b.txt".
QString treeItem::rootPath() const
{
    switch (m_rootKind) {
    case Archive: return (m_parent ? m_parent->rootPath() : QString()) + QStringLiteral("/Yelvo/archive");
    case Trash: return (m_parent ? m_parent->rootPath() : QString()) + QStringLiteral("/Yelvo/Trash");
    case Photos: return (m_parent ? m_parent->rootPath() : QString()) + QStringLiteral("/Yelvo/Photos");
    default: break;
    }
    if (!m_absolutePath.isEmpty())
        return m_absolutePath;
    if (m_isSearchResult)
        return m_searchFolderPath + QLatin1Char('/') + m_name;
    if (m_isSearchNode || !m_parent)
        return m_name;
    if (m_isRevision)
        return m_parent->rootPath();
    return m_parent->rootPath() + QLatin1Char('/') + m_name;
}

QString treeItem::title() const
{
    if (m_rootKind == Archive || m_rootKind == Trash)
        return rootTitle(m_rootKind);
    // The number is that of the children now listed, so the title changes as results are added.
    if (m_isSearchNode)
        return tr("Found %1 files for \"%2\"").arg(m_children.size()).arg(m_searchText);
    if (!m_parent)
        return m_name;
    return m_parent->rootPath() + QLatin1Char('/') + m_name;
}

QString treeItem::toolTip() const
{
    if (!m_isFile && !m_isSearchResult)
        return QString();
    // One arg call fills all five places together, so a "%2" within a file name is not taken for a
    // place.
    return QStringLiteral("\n\t%1\n\n    Full path:\t%2    \n    Md5:      \t%3\n    Size:     \t%4\n"
                          "    Uploaded: \t%5\n")
        .arg(m_name, rootPath(), m_md5, format_size(m_size), dateText(m_updated));
}

bool treeItem::isImage() const
{
    return ImageLoader::isImageFile(m_name);
}

bool treeItem::isInTrash() const
{
    // Begins with the item itself, so the trash root counts as in the trash too.
    for (const treeItem *at = this; at; at = at->m_parent) {
        if (at->m_rootKind == Trash)
            return true;
    }
    return false;
}

void treeItem::deviceIcon(const QString &type)
{
    m_isDevice = true;
    static const QHash<QString, QString> icons = {
        {"WORKSTATION", ":/restore-ui/roots/desktop.png"}, {"IMAC", ":/restore-ui/roots/desktop.png"},
        {"MACPRO", ":/restore-ui/roots/desktop.png"},      {"LAPTOP", ":/restore-ui/roots/laptop.png"},
        {"MACBOOK", ":/restore-ui/roots/laptop.png"},      {"ANDROID", ":/restore-ui/roots/phone.png"},
        {"IPHONE", ":/restore-ui/roots/phone.png"},        {"WINDOWS_PHONE", ":/restore-ui/roots/phone.png"},
        {"IPAD", ":/restore-ui/roots/tablet.png"},         {"WINDOWS_TABLET", ":/restore-ui/roots/tablet.png"},
        {"CLI", ":/restore-ui/roots/cli.png"},
    };
    // The type must match exactly, capitals included. An unknown type keeps the icon the item had
    // but is marked as a device all the same.
    const auto it = icons.constFind(type);
    if (it != icons.constEnd())
        m_iconPath = it.value();
}

// A null icon means that the small thumbnail was unusable. A stock picture is shown, and the md5
// is forgotten as class 1 so that a later load does not rely on that entry. Without a global
// loader there is nothing to forget.
void treeItem::setIcon(const QIcon &icon)
{
    if (icon.isNull()) {
        YLOG_TRACE(logger(), "ICON IS NULL... Replacing with default");
        m_icon = QIcon(ywMimeTypes::iconForMime(QStringLiteral("image/jpeg"), 32));
        if (ImageLoader *loader = ImageLoader::global())
            loader->forget(m_md5, 1);
        return;
    }
    m_icon = icon;
}

// Only the special roots have translated names. The parent lists them by name, so the old key is
// taken out before m_key is overwritten; otherwise the old language's name would stay in the set.
void treeItem::retranslate()
{
    if (m_rootKind == Ordinary)
        return;
    m_name = rootTitle(m_rootKind);
    if (m_parent) {
        m_parent->m_childKeys.remove(m_key);
        m_key = key();
        m_parent->m_childKeys.insert(m_key);
    }
}
