#pragma once

#include "ywlisting.h"

#include <QIcon>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariant>

// One node of the browser's tree: the user (top), a device, a backed-up
// folder, a folder, "..", one of the fixed roots, a file, a revision of a
// file, a search node or a search result. A node owns its children.
class treeItem : public QObject
{
    Q_OBJECT

public:
    enum RootKind { Ordinary = 0, Archive = 1, Trash = 2, Photos = 4 };

    // A plain item: the top item (no parent), a device, a folder, "..".
    treeItem(const QString &name, treeItem *parent);
    ~treeItem() override;

    static treeItem *makeRoot(int kind, treeItem *top);
    static treeItem *makeFile(const YWFile &file, treeItem *parent);
    static treeItem *makeSearchResult(const YWFile &file, const QString &query, treeItem *searchNode);
    static treeItem *makeRevision(const YWRevision &revision, treeItem *fileItem);
    static treeItem *makeSearchNode(const QString &query, treeItem *top);

    // The root title of a kind, translated.
    static QString rootTitle(int kind);

    treeItem *child(int row) const;
    int childCount() const { return m_children.size(); }
    int row() const;
    treeItem *parentItem() const { return m_parent; }
    // The key that refuses a duplicate child.
    QString key() const;
    bool hasChildKey(const QString &key) const { return m_childKeys.contains(key); }
    // Appends the child unless its key is taken (then it is deleted and
    // false returned); either way the item counts as loaded.
    bool appendChild(treeItem *child);
    bool insertChild(int row, treeItem *child);
    // Takes a child out (its key too); null for a row out of range.
    treeItem *takeChild(int row);
    // Removes and deletes every child; the item is no longer loaded.
    void clearChildren();

    QVariant displayData(int column) const;
    QString rootPath() const;
    QString title() const;
    QString toolTip() const;
    void deviceIcon(const QString &type);
    void setIcon(const QIcon &icon);
    void retranslate();

    int rootKind() const { return m_rootKind; }
    QString name() const { return m_name; }
    bool isFile() const { return m_isFile; }
    bool isRevision() const { return m_isRevision; }
    bool isShared() const { return m_shared; }
    bool isLoaded() const { return m_isLoaded; }
    bool revisionsLoaded() const { return m_revisionsLoaded; }
    bool isDevice() const { return m_isDevice; }
    bool isDotDot() const { return m_isDotDot; }
    bool isSearchNode() const { return m_isSearchNode; }
    bool isSearchResult() const { return m_isSearchResult; }
    bool isDeleted() const { return m_deleted; }
    bool isImage() const;
    bool isInTrash() const;
    qint64 revisionNumber() const { return m_revisionNumber; }
    qint64 revisionCount() const { return m_revisionCount; }
    QString searchText() const { return m_searchText; }
    // How many results the service has sent for this search node (the
    // incomplete files it leaves out included): where the next page starts.
    int searchResultsSent() const { return m_searchSent; }
    void addSearchResultsSent(int count) { m_searchSent += count; }
    QString publicUrl() const { return m_publicUrl; }
    QString absolutePath() const { return m_absolutePath; }
    QString md5() const { return m_md5; }
    QString mime() const { return m_mime; }
    qint64 size() const { return m_size; }
    qint64 created() const { return m_created; }
    qint64 modified() const { return m_modified; }
    qint64 updated() const { return m_updated; }
    QString iconPath() const { return m_iconPath; }
    QIcon icon() const { return m_icon; }
    bool iconLoaded() const { return m_iconLoaded; }
    bool iconLoading() const { return m_iconLoading; }
    const QSet<qint64> &revisionNumbers() const { return m_revisionNumbers; }

    void setShared(bool shared) { m_shared = shared; }
    void setPublicUrl(const QString &url) { m_publicUrl = url; }
    void setDeleted(bool deleted) { m_deleted = deleted; }
    void setLoaded(bool loaded) { m_isLoaded = loaded; }
    void setIconLoading(bool loading) { m_iconLoading = loading; }
    void setIconLoaded(bool loaded) { m_iconLoaded = loaded; }
    void addRevisionNumber(qint64 number)
    {
        m_revisionNumbers.insert(number);
        m_revisionsLoaded = true;
    }

signals:
    void searchMorePlease();

private:
    void fillFromFile(const YWFile &file);

    int m_rootKind = Ordinary;
    QString m_name;
    treeItem *m_parent = nullptr;
    QList<treeItem *> m_children;
    QSet<QString> m_childKeys;
    QString m_key; // as the parent holds it
    int m_row = 0; // in the parent
    QSet<qint64> m_revisionNumbers;
    bool m_isLoaded = false;
    bool m_isFile = false;
    bool m_isRevision = false;
    bool m_revisionsLoaded = false;
    bool m_isDevice = false;
    bool m_isDotDot = false;
    bool m_isSearchNode = false;
    bool m_isSearchResult = false;
    bool m_deleted = false;
    bool m_shared = false;
    QString m_publicUrl;
    QString m_searchText;
    int m_searchSent = 0;
    QString m_searchFolderPath;
    QString m_absolutePath;
    qint64 m_size = 0;
    qint64 m_revisionCount = 0;
    QString m_md5, m_mime;
    qint64 m_created = 0, m_modified = 0, m_updated = 0;
    qint64 m_revisionNumber = -1;
    QString m_iconPath;
    QIcon m_icon;
    bool m_iconLoaded = false;
    bool m_iconLoading = false;
};
