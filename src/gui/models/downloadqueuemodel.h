#pragma once

#include "count.h"
#include "downloadtypes.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

#include <functional>

class QTimer;

// One download job as the download queue shows it.
struct DownloadQueueRow
{
    int id = 0;
    QString from;
    QString to;
    Count completed;
    Count total;
};

// The download jobs of the job manager: a row per started job with how far
// it has come. A finished job's row stays for ten minutes (or until the user
// clears it); an aborted job's row goes as soon as the job ends.
class DownloadQueueModel : public QAbstractItemModel
{
    Q_OBJECT
    Q_PROPERTY(bool paused READ isPaused WRITE setPaused)
public:
    enum Column { IdColumn, FromColumn, ToColumn, CompletedColumn, TotalColumn, ButtonsColumn, ColumnCount };
    // How long a finished job's row stays, in seconds, and how often that is checked.
    static constexpr qint64 KeepFinishedSecs = 600;
    static constexpr int PurgeIntervalMs = 10000;

    explicit DownloadQueueModel(QObject *parent = nullptr);
    ~DownloadQueueModel() override;

    bool isPaused() const { return m_paused; }
    void setPaused(bool paused);
    void abortQueue(int id);
    void clearQueue(int id);
    void forEachIndex(int column, const std::function<void(const QModelIndex &)> &fn);
    const DownloadQueueRow *rowAt(int row) const;
    bool isPurgeRunning() const;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

public slots:
    void queue_started(int id, DownloadJobDescription description, CountPair total);
    void queue_updated(int id, CountPair total);
    void queue_completed(int id);

signals:
    void abort_please(int id);
    void rows_updated();

private slots:
    void purge();

private:
    int rowOf(const DownloadQueueRow *row) const;
    void removeQueue(int id);

    QList<DownloadQueueRow *> m_rows;
    QHash<int, DownloadQueueRow *> m_byId;
    QSet<int> m_aborted;
    QList<QPair<int, qint64>> m_finished;
    QTimer *m_purgeTimer = nullptr;
    bool m_paused = false;
};
