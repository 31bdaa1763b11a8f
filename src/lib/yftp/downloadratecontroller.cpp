/*
 * Hands out download bytes against a shared budget of half the rate, renewed by a 500 ms timer.
 * allowance() adds each grant to m_used; an id with a rate of its own is checked against that too
 * once the shared budget covers its request. newSecond() clears the shared count and signals the
 * downloads to ask again.
 */
#include "downloadratecontroller.h"

#include "clock.h"

#include <QTimer>

#include <algorithm>

namespace Yftp {

namespace {
// A grant never goes below this while budget is left, so small reads still move.
constexpr qint64 kMinimumGrant = 512;
constexpr int kTickMs = 500;
} // namespace

DownloadRateController::DownloadRateController() = default;

void DownloadRateController::enable(qint64 rate)
{
    if (!m_tickTimer) {
        m_tickTimer = new QTimer(this);
        connect(m_tickTimer, &QTimer::timeout, this, &DownloadRateController::newSecond);
        yclock::start(m_tickTimer, kTickMs);
    }
    changeRate(rate);
}

void DownloadRateController::changeRate(qint64 rate)
{
    m_rate = rate;
    m_limited = rate != 0;
}

void DownloadRateController::changeRate(qint64 rate, qint64 id)
{
    if (rate == 0) {
        if (m_singleRated.contains(id)) {
            m_idRates.remove(id);
            m_idUsed.remove(id);
            m_singleRated.remove(id);
        }
        return;
    }
    m_idRates.insert(id, rate);
    if (!m_singleRated.contains(id)) {
        m_idUsed.insert(id, 0);
        m_singleRated.insert(id);
    }
}

bool DownloadRateController::isSingleRated(qint64 id) const
{
    return m_singleRated.contains(id);
}

void DownloadRateController::addStarved(qint64 id)
{
    m_starved.insert(id);
}

void DownloadRateController::removeStarved(qint64 id)
{
    m_starved.remove(id);
}

void DownloadRateController::endRateControllerForId(qint64 id)
{
    m_starved.remove(id);
    if (m_singleRated.contains(id)) {
        m_idRates.remove(id);
        m_idUsed.remove(id);
        m_singleRated.remove(id);
    }
}

qint64 DownloadRateController::allowance(qint64 wanted, qint64 id)
{
    // Bytes are counted without a limit too, so a limit set in mid-tick takes them into account.
    if (!m_limited) {
        m_used += wanted;
        return wanted;
    }
    // With rate 10000 the budget is 5000. If 4900 are used and 2000 wanted, 100 remain, the grant
    // is 512 and m_used becomes 5412; further calls get 0 until the tick.
    const qint64 remaining = budget(m_rate) - m_used;
    if (remaining <= 0)
        return 0;
    if (remaining < wanted) {
        const qint64 grant = std::max(remaining, kMinimumGrant);
        m_used += grant;
        return grant;
    }
    if (!m_singleRated.contains(id)) {
        m_used += wanted;
        return wanted;
    }
    qint64 &used = m_idUsed[id];
    if (budget(m_idRates.value(id)) - used < wanted)
        return 0;
    used += wanted;
    m_used += wanted;
    return wanted;
}

void DownloadRateController::newSecond()
{
    // Cleared before the signals: a slot connected directly calls allowance() at once and would
    // still meet the spent budget.
    m_used = 0;
    emit starvedDownloadsGogo();
    emit otherDownloadsGogo();
}

} // namespace Yftp
