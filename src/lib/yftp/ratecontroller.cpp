/*
 * Shares a byte budget per tick among the registered upload devices. request() grants bytes and
 * counts them in m_used; tick() closes the period, sets the count back, keeps what was unused as
 * m_leftover or credit, and queues a readyRead for devices that should ask again. Both work under
 * m_mutex, so a grant falls wholly before or after a tick. A rate of 0 turns the pacing off, and
 * request() then returns what was asked.
 */
#include "ratecontroller.h"

#include "clock.h"

#include <QMutexLocker>
#include <QTimer>

#include <log4cxx/logger.h>

#include <algorithm>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("RC");
    return l;
}

QMutex g_instanceMutex;
RateController *g_instance = nullptr;

qint64 budgetOf(qint64 rate)
{
    // The factor is TickMs in seconds, so the two must change together: a rate of 1000000 bytes
    // per second gives 300000 bytes per tick.
    return static_cast<qint64>(static_cast<double>(rate) * 0.3);
}

} // namespace

RateController::RateController(int maxUploads, qint64 rate, QObject *parent)
    : QObject(parent),
      m_maxUploads(maxUploads)
{
    m_timer = new QTimer(this);
    yclock::setInterval(m_timer, TickMs);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &RateController::tick);
    if (rate > 0) {
        m_rate = rate;
        m_budget = budgetOf(rate);
        m_enabled = true;
        m_timer->start();
    }
}

RateController::~RateController() = default;

void RateController::create(int maxUploads, qint64 rate)
{
    QMutexLocker lock(&g_instanceMutex);
    if (!g_instance)
        g_instance = new RateController(maxUploads, rate);
}

RateController *RateController::instance()
{
    QMutexLocker lock(&g_instanceMutex);
    return g_instance;
}

int RateController::maxUploads()
{
    RateController *controller = instance();
    return controller ? controller->uploadSlots() : 6;
}

qint64 RateController::rate() const
{
    QMutexLocker lock(&m_mutex);
    return m_rate;
}

qint64 RateController::budget() const
{
    QMutexLocker lock(&m_mutex);
    return m_budget;
}

qint64 RateController::credit() const
{
    QMutexLocker lock(&m_mutex);
    return m_credit;
}

int RateController::uploadSlots() const
{
    QMutexLocker lock(&m_mutex);
    return m_maxUploads;
}

bool RateController::isTimerActive() const
{
    return m_timer->isActive();
}

int RateController::registerDevice(QIODevice *device)
{
    QMutexLocker lock(&m_mutex);
    const int id = static_cast<int>(++m_nextId);
    auto rated = std::make_shared<RatedObject>();
    rated->device = device;
    m_devices.insert(id, rated);
    return id;
}

void RateController::unregisterDevice(int id)
{
    QMutexLocker lock(&m_mutex);
    m_devices.remove(id);
}

qint64 RateController::request(int id, qint64 wanted)
{
    QMutexLocker lock(&m_mutex);
    if (!m_enabled)
        return wanted;

    qint64 available = m_budget - m_used;
    // Credit counts only once the budget is overspent, not when it is just used up. With a budget
    // of 30000 and 40000 used, a credit of 30000 pays a request for 5000 in full and drops to
    // 25000.
    if (available < 0 && m_credit > 0) {
        m_credit -= wanted;
        available = wanted;
    }
    const auto self = m_devices.value(id);
    if (available <= 0) {
        const qint64 burst = burstGrant(id, wanted);
        if (burst <= 0 && self)
            self->starved = true;
        return burst;
    }

    qint64 grant = std::min(wanted, available);
    if (!self)
        return 0; // only registered devices are paced; an unknown one gets nothing

    if (m_devices.size() == 1) {
        m_used += grant;
        self->lastTick = m_tickCount;
        return grant;
    }

    // At low rates a device waits while another has an older lastTick: if A was last served in
    // tick 7 and B in tick 6, A gets 0 until B is served or unregisters.
    if (m_rate < TurnTakingRate && m_maxUploads > 1) {
        for (auto it = m_devices.cbegin(); it != m_devices.cend(); ++it) {
            if (it.key() != id && it.value()->lastTick < self->lastTick) {
                self->starved = true;
                return 0;
            }
        }
    }

    // Each grant may grow by an equal share of the last tick's unused bytes: 9000 left over among
    // three devices adds up to 3000. This can push m_used past m_budget, which is how the
    // available amount above becomes negative.
    grant = std::min(wanted, grant + m_leftover / m_devices.size());
    m_used += grant;
    self->lastTick = m_tickCount;
    return grant;
}

qint64 RateController::burstGrant(int id, qint64 wanted)
{
    // A burst is not counted in m_used, so it comes on top of the budget. With a budget of 600000
    // and 6 uploads a device gets at most 100002 bytes; its entry then has nothing remaining and
    // refuses more until tick() removes it.
    if (m_budget < BurstBudget)
        return 0;
    auto it = std::find_if(m_bursts.begin(), m_bursts.end(),
                           [id](const std::shared_ptr<Bursted> &b) { return b->id == id; });
    std::shared_ptr<Bursted> burst;
    if (it == m_bursts.end()) {
        burst = std::make_shared<Bursted>();
        burst->id = id;
        m_bursts.push_back(burst);
    } else {
        burst = *it;
    }
    if (burst->remaining <= 0)
        return 0;
    // A controller set to zero parallel uploads still shares by one.
    const qint64 amount = std::min(m_budget / std::max(1, m_maxUploads) + 2, wanted);
    burst->bytes += amount;
    --burst->remaining;
    return amount;
}

void RateController::changeRate(qint64 newrate)
{
    bool startTimer = false;
    {
        QMutexLocker lock(&m_mutex);
        if (newrate != 0) {
            m_enabled = true;
            m_rate = newrate;
            m_budget = budgetOf(newrate);
            LOG4CXX_DEBUG(logger(), QStringLiteral("Set max upload rate to : %1 => %2")
                                        .arg(m_rate).arg(m_budget).toStdString());
            startTimer = true;
        } else {
            LOG4CXX_DEBUG(logger(), "Set max upload rate to : disabled");
            m_enabled = false;
            m_rate = 0;
            m_budget = 0;
        }
    }
    // Qt lets a timer be started only from its own thread, so a call that may start it belongs on
    // the controller's thread.
    if (startTimer && !m_timer->isActive())
        yclock::start(m_timer, TickMs);
}

void RateController::rateChanged(qint64 newrate)
{
    if (newrate != rate())
        changeRate(newrate);
}

void RateController::changeMaxUploads(int uploads)
{
    {
        QMutexLocker lock(&m_mutex);
        m_maxUploads = uploads;
    }
    // Emitted after the mutex is released, since a directly connected slot that calls
    // uploadSlots() would otherwise deadlock on it.
    emit maxUploadsChanged(uploads);
}

void RateController::tick()
{
    QMutexLocker lock(&m_mutex);
    const qint64 now = yclock::nowMs();
    m_bursts.erase(std::remove_if(m_bursts.begin(), m_bursts.end(),
                                  [](const std::shared_ptr<Bursted> &b) { return b->remaining <= 0; }),
                   m_bursts.end());
    if (m_budget == 0)
        return;

    if (m_lastTickTime != 0) {
        if (m_used != 0 || m_devices.isEmpty()) {
            m_credit = 0;
        } else {
            // An idle tick gives its budget back once; a longer pause earns no more,
            // so that a paused upload cannot burst far past the limit afterwards.
            LOG4CXX_TRACE(logger(), QStringLiteral("TICKS tick %1 ms since last")
                                        .arg(now - m_lastTickTime).toStdString());
            m_credit = m_budget;
        }
    }
    m_lastTickTime = now;

    if (m_devices.isEmpty()) {
        m_used = 0;
        m_leftover = 0;
        return;
    }
    // A device that got nothing during the tick now ending, or was refused
    // during it, is woken on its upload's thread. The wake-up is only queued, so it is posted under the
    // mutex: a device unregisters (under the mutex) before it is destroyed,
    // so every device still registered here is alive.
    for (const auto &rated : qAsConst(m_devices)) {
        if ((rated->lastTick < m_tickCount || rated->starved) && rated->device)
            QMetaObject::invokeMethod(rated->device.data(), "readyRead", Qt::QueuedConnection);
        rated->starved = false;
    }
    // The count moves on only after the loop, so the loop compares lastTick with the tick now
    // ending: a device served in it is equal and is woken only if it was also refused.
    ++m_tickCount;
    // Overspending is not carried over as a debt: a budget of 30000 with 40000 used leaves 0, and
    // the next tick starts with the full budget.
    m_leftover = std::max<qint64>(0, m_budget - m_used);
    m_used = 0;
}
