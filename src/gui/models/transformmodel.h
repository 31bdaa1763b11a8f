#pragma once

#include "blockerror.h"
#include "transform.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

namespace transforms {
class index;
}

// One row of the name-repair list: a name being repaired or a blocked
// operation. The delegate asks the items for their texts by column key.
class transformmodeliteminterface
{
public:
    enum Kind { TransformRow = 0, BlockRow = 1 };
    // Column keys besides the two columns: the path, the long text, the id
    // and the short text.
    enum Key { PathKey = 1, LongTextKey = 999, IdKey = 9999, ShortTextKey = 234234 };

    virtual ~transformmodeliteminterface() = default;
    virtual int id() const = 0;
    virtual int type() const = 0;
    virtual QVariant data(int column, int role) const = 0;
};

// A name the service does not accept that the client is repairing.
class transformmodelitem : public transformmodeliteminterface
{
public:
    transformmodelitem(transforms::transform_ptr transform, const QString &productName);
    int id() const override;
    int type() const override { return TransformRow; }
    QVariant data(int column, int role) const override;
    transforms::transform_ptr transform() const { return m_transform; }

private:
    transforms::transform_ptr m_transform;
    QString m_productName;
};

// A delete, upload or download that the sync engine keeps failing.
class blockitem : public transformmodeliteminterface
{
public:
    // The blocked operation's kind, as the sync store numbers its blocks.
    enum block_action {
        Unknown = 0,
        DeleteFile = 1,
        DeleteFolder = 2,
        UploadFile = 3,
        UploadNoCapacity = 4,
        Download = 5,
        DownloadNotFound = 6,
        DownloadRootMissing = 7,
        UploadRootMissing = 9,
        NoSpaceOnDevice = 10,
    };
    using TextProvider = std::function<QString(block_action)>;

    blockitem(const transforms::blockerror &record, TextProvider shortText, TextProvider longText,
              const QString &productName);
    int id() const override { return m_id; }
    int type() const override { return BlockRow; }
    QVariant data(int column, int role) const override;
    block_action action() const { return m_action; }
    qint64 blockId() const { return m_blockId; }
    qint64 lastAttempt() const { return m_lastAttempt; }
    QString path() const { return m_path; }

    static block_action actionOf(int type);

private:
    int m_id = 0;
    qint64 m_blockId = 0;
    qint64 m_lastAttempt = 0;
    QString m_path;
    block_action m_action = Unknown;
    TextProvider m_short;
    TextProvider m_long;
    QString m_productName;
    QString m_message;
};

// The sync folder's problems that need the user: names being repaired (from
// the transforms index) and blocked operations (from the sync engine), in
// the order they came. A repeated problem on a path replaces the older row.
class transformmodel : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum Column { DescriptionColumn, PathColumn, ColumnCount };

    explicit transformmodel(QObject *parent = nullptr);
    ~transformmodel() override;

    // Given to the items made afterwards.
    QString productName;

    void connectIndex(const std::shared_ptr<transforms::index> &index);
    void setBlockTexts(blockitem::TextProvider shortText, blockitem::TextProvider longText);
    transformmodeliteminterface *itemForId(int id) const;
    transformmodeliteminterface *itemAt(int row) const;
    // Blocked operations by kind: file deletes, folder deletes, downloads,
    // uploads, and a fifth that stays 0.
    QList<int> errorCounts() const;
    void refreshLayout();
    void forEachIndex(int column, const std::function<void(const QModelIndex &)> &fn);

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

public slots:
    void added(transforms::transform_ptr tr);
    void removed(transforms::transform_ptr tr);
    void added_block(transforms::blockerror_ptr br);
    void removed_block(int block_id);

signals:
    void removed_id(int id);

private:
    void append(transformmodeliteminterface *item);
    void removeItem(transformmodeliteminterface *item);
    static QString pathOf(const transformmodeliteminterface *item);

    QList<transformmodeliteminterface *> m_rows;
    QHash<int, transformmodeliteminterface *> m_byId;
    // The rows that show a path, in row order (rows are only ever appended).
    QHash<QString, QList<transformmodeliteminterface *>> m_byPath;
    blockitem::TextProvider m_short;
    blockitem::TextProvider m_long;
};
