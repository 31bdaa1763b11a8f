#pragma once

#include <QHash>
#include <QIODevice>
#include <QMutex>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class QTimer;

// Paces every upload of the process. Each upload device asks, before it hands
// bytes to the network stack, how many it may read now; the controller refills
// a byte budget every 300 ms, turns an idle tick into credit, lets large
// budgets burst once per tick and, at low rates, serves the devices in turn.
// It also holds the number of parallel uploads that the upload engine runs.
//
// One controller exists per process (create/instance); every member is guarded
// by the controller's mutex, so devices may ask from any thread.
class RateController : public QObject
{
    Q_OBJECT

public:
    struct RatedObject
    {
        QPointer<QIODevice> device;
        qint64 lastTick = 0;
        // Refused since the last tick: woken at the next one even when it was
        // granted bytes earlier in the tick (else it sits out a whole tick).
        bool starved = false;
    };

    struct Bursted
    {
        int id = 0;
        int remaining = 1;
        qint64 bytes = 0;
    };

    static constexpr int TickMs = 300;
    // Below this rate (bytes per second) several devices take turns.
    static constexpr qint64 TurnTakingRate = 0x40000;
    // Budgets below this (bytes per tick) never burst.
    static constexpr qint64 BurstBudget = 0x80000;

    RateController(int maxUploads, qint64 rate, QObject *parent = nullptr);
    ~RateController() override;

    // Creates the process-wide controller once; later calls do nothing.
    static void create(int maxUploads, qint64 rate);
    static RateController *instance();
    // The number of parallel uploads of the process-wide controller (6 when none exists).
    static int maxUploads();

    qint64 rate() const;
    qint64 budget() const;
    qint64 credit() const;
    int uploadSlots() const;
    bool isTimerActive() const;

    int registerDevice(QIODevice *device);
    void unregisterDevice(int id);

    // How many bytes the device may read now: 0 to wanted.
    qint64 request(int id, qint64 wanted);
    qint64 allowance(int id, qint64 wanted) { return request(id, wanted); }

public slots:
    void changeRate(qint64 newrate);
    void changeMaxUploads(int uploads);
    void rateChanged(qint64 newrate);
    void tick();

signals:
    void maxUploadsChanged(int uploads);

private:
    qint64 burstGrant(int id, qint64 wanted);

    mutable QMutex m_mutex;
    qint64 m_nextId = 1;
    bool m_enabled = false;
    QTimer *m_timer = nullptr;
    qint64 m_budget = 0;
    qint64 m_rate = 0;
    int m_maxUploads = 0;
    qint64 m_used = 0;
    qint64 m_leftover = 0;
    qint64 m_credit = 0;
    qint64 m_tickCount = 0;
    qint64 m_lastTickTime = 0;
    QHash<int, std::shared_ptr<RatedObject>> m_devices;
    std::vector<std::shared_ptr<Bursted>> m_bursts;
};
