#pragma once

#include "count.h"
#include "transferspeedmeter.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>

#include <memory>

class QTimer;

namespace yupl {
class observer;
}

// One upload as the transfers page shows it.
struct UploadData
{
    enum UploadAction {
        Queued = 0,
        Checksumming = 1,
        QueuedAgain = 2,
        RetryingChecksum = 3,
        CheckingWithServer = 4,
        QueuedForUpload = 5,
        Uploading = 6,
        Done = 7,
        Failed = 8,
        DataChanged = 9,
    };

    QString path;
    QString name;
    qint64 size = 0;
    qint64 progress = 0;
    int id = 0;
    UploadAction state = Queued;
};

Q_DECLARE_METATYPE(UploadData)
Q_DECLARE_METATYPE(UploadData::UploadAction)

// The uploads the upload engine works on, a row per upload with its state,
// its bytes sent and its speed, fed by an upload observer on the GUI thread.
// Every 250 ms while uploads exist it reports the overall progress.
class UploadModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum Column { FileNameColumn, StateColumn, ProgressColumn, SpeedColumn, CompletedColumn, SizeColumn, ColumnCount };
    static constexpr int TickMs = 250;

    explicit UploadModel(QObject *parent = nullptr);
    ~UploadModel() override;

    // The row state an engine action shows as.
    static UploadData::UploadAction stateFor(int action);
    static QString stateText(int state);

    void setUseKiloBits(bool bits) { m_bits = bits; }
    bool useKiloBits() const { return m_bits; }
    const UploadData *itemAt(int row) const;
    double progressAt(int row) const;
    bool isTicking() const;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

public slots:
    void add(UploadData data);
    void updatedProgress(int uploadid, qint64 progress, qint64 size);
    void globalProgress(Count completed, Count queued);
    void updatedStatus(int uploadid, UploadData::UploadAction action);
    void rem(int uploadid);

signals:
    void uploadProgress(Count completed, Count total, qint64 bps);

private slots:
    void push_progress_slot();
    void tick();

private:
    void progress(int uploadid, qint64 bytes, qint64 size, const UploadData::UploadAction *state);
    int rowOf(const UploadData *row) const;
    void observe();

    QList<UploadData *> m_rows;
    QHash<int, UploadData *> m_byId;
    // Row positions, rebuilt after a removal shifted them.
    mutable QHash<const UploadData *, int> m_positions;
    mutable bool m_positionsStale = false;
    Count m_completed;
    Count m_total;
    TransferSpeedMeter m_meter;
    QTimer *m_timer = nullptr;
    bool m_bits = true;
    std::shared_ptr<yupl::observer> m_observer;
};
