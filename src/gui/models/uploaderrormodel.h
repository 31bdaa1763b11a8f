#pragma once

#include "error.h"
#include "uploaderrormanager.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QList>
#include <QString>

// One file whose upload failed and is being retried.
struct UploadErrorItem
{
    int uploadId = 0;
    int attempts = 1;
    QString path;
    QString fileName;
    Error error;
    int mountpoint = -1;
};

// The files whose upload failed, one row per upload id, as the upload error
// manager reports them. Lives on the GUI thread; the manager's signals arrive
// queued from its worker.
class UploadErrorModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum Column { IdColumn, PathColumn, FileNameColumn, AttemptsColumn, ErrorColumn, ColumnCount };

    explicit UploadErrorModel(QObject *parent = nullptr);
    ~UploadErrorModel() override;

    // Rows that carry the error code now.
    int errorCount(int code) const;
    // Asks the manager to retry every folder's failed uploads.
    void retryAll();
    const UploadErrorItem *itemAt(int row) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

public slots:
    void addErrorUpload(UploadErrorManager::UploadError err);
    void updateErrorUpload(UploadErrorManager::UploadError err);
    void removeErrorUpload(int uploadid);

signals:
    void errors_updated(int errors);
    void retryPlease(int mountpoint);

private:
    int rowOf(const UploadErrorItem *item) const;

    QList<UploadErrorItem *> m_rows;
    QHash<int, UploadErrorItem *> m_byId;
    QHash<int, int> m_codeCounts;
};
