/*
 * Declares a table model that is fed through slots and answers views from records it owns. The
 * slots change the rows and the stored totals, while the two timers and some of the slots lead to
 * `downloadProgress`, which combines both with the measured speed.
 */
#pragma once

#include "count.h"
#include "downloadtypes.h"
#include "transferspeedmeter.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QList>

class QTimer;

namespace DownloadModelItem {
// The download manager's row record.
using Data = DownloadItemData;
}

// The single-file downloads of the download manager, a row per download
// with its state, bytes received and speed. Rows being confirmed come first,
// failed ones last. Reports the overall progress while downloads exist.
class DownloadModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    // The order matters: columns up to `ProgressColumn` are left-aligned, and refreshes cover the
    // range from `ProgressColumn` to `SizeColumn`. `ColumnCount` must stay last.
    enum Column { FileNameColumn, StateColumn, ProgressColumn, SpeedColumn, CompletedColumn, SizeColumn, ColumnCount };
    static constexpr int RateTickMs = 250;
    static constexpr int ProgressTickMs = 100;

    explicit DownloadModel(QObject *parent = nullptr);
    ~DownloadModel() override;

    static QString stateText(int state);

    void setUseKiloBits(bool bits) { m_bits = bits; }
    bool useKiloBits() const { return m_bits; }
    double progressAt(int row) const;
    bool isActiveAt(int row) const;
    // Null for a row out of range. The model keeps ownership, and the pointer dies when the
    // download is removed.
    const DownloadItemData *itemAt(int row) const;
    bool isRateTimerRunning() const;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

public slots:
    void queueChanged(qint64 completedfiles, qint64 completedbytes, qint64 totalfiles, qint64 totalbytes);
    void addDownload(DownloadItemData data);
    void updateDownload(DownloadItemData data);
    void setGlobalProgress(Count completed, Count total);
    void addProgress(int id, qint64 bytes, qint64 total);
    void removeDownload(int id);
    void removeDownloadsForQueue(int queue);

signals:
    // `completed` includes the bytes received so far by the rows present.
    void downloadProgress(Count completed, Count total, qint64 bps);

private slots:
    void updateProgressTimeout();
    void rateTimeout();
    void rateTick();

private:
    int rowOf(const DownloadItemData *row) const;
    void moveRow(int from, int to);
    void pushProgress();

    // Owns the records, in display order.
    QList<DownloadItemData *> m_rows;
    // The same records by id; every insert or removal must change both containers.
    QHash<qint64, DownloadItemData *> m_byId;
    // The totals as last set from outside, without the rows' partial bytes.
    Count m_completed;
    Count m_total;
    TransferSpeedMeter m_meter;
    QTimer *m_rateTimer = nullptr;
    QTimer *m_progressTimer = nullptr;
    bool m_bits = true;
};
