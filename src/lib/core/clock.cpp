/*
 * Answers time reads and converts waits through one exchangeable source. The free functions fetch
 * that source through current() at each call, so a newly installed clock counts from the next
 * read, while a timer already started keeps the real length it was given. Waits pass through
 * realMs() before they reach Qt; limits on real work go through limitMs() or limitSteadyMs()
 * instead. ScaledClock extrapolates from the times of the clock it was made over, and ScopedClock
 * puts the earlier source back.
 */
#include "clock.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <limits>

namespace yclock {

namespace {

QElapsedTimer &processTimer()
{
    // Started once, at the first call from whichever thread comes first; steady times and
    // real-time limits share this origin.
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer;
}

QMutex g_mutex;
std::shared_ptr<Source> g_source; // null: the real clock

const std::shared_ptr<Source> &realClock()
{
    static const std::shared_ptr<Source> real = std::make_shared<RealClock>();
    return real;
}

} // namespace

int Source::limitMs(qint64 nominalMs) const
{
    if (nominalMs <= 0)
        return 0;
    // Capped before narrowing: 3000000000 ms becomes 2147483647 instead of overflowing the int.
    return int(qMin<qint64>(nominalMs, std::numeric_limits<int>::max()));
}

qint64 Source::limitSteadyMs() const
{
    return processTimer().elapsed();
}

qint64 RealClock::wallMs() const
{
    return QDateTime::currentMSecsSinceEpoch();
}

qint64 RealClock::steadyMs() const
{
    return processTimer().elapsed();
}

int RealClock::realMs(qint64 nominalMs) const
{
    if (nominalMs <= 0)
        return 0;
    return int(qMin<qint64>(nominalMs, std::numeric_limits<int>::max()));
}

struct ScaledClock::State
{
    double factor = 1.0;
    qint64 wallAnchor = 0;
    qint64 steadyAnchor = 0;
    QElapsedTimer real;
    std::atomic<qint64> offset{0};
    std::atomic<bool> limitsScaled{false};

    qint64 elapsedNominal() const
    {
        // With factor 60 and advance(5000), 500 real ms read as 500 * 60 + 5000 = 35000 nominal
        // ms.
        return qint64(double(real.elapsed()) * factor) + offset.load();
    }
};

ScaledClock::ScaledClock(double factor) : d(std::make_shared<State>())
{
    // A factor of zero or less would stop or reverse time and spoil the division in realMs().
    d->factor = factor > 0 ? factor : 1.0;
    // Time goes on from where the clock in use stands, so that installing
    // this clock over another one never turns time back.
    const std::shared_ptr<Source> base = current();
    d->wallAnchor = base->wallMs();
    d->steadyAnchor = base->steadyMs();
    d->real.start();
}

qint64 ScaledClock::wallMs() const
{
    return d->wallAnchor + d->elapsedNominal();
}

qint64 ScaledClock::steadyMs() const
{
    return d->steadyAnchor + d->elapsedNominal();
}

int ScaledClock::realMs(qint64 nominalMs) const
{
    if (nominalMs <= 0)
        return 0;
    // Rounded up so that a wait never ends before its nominal time: at factor 100, 250 ms gives
    // 2.5, so 3 real ms, and 5 ms gives 1.
    const double real = std::ceil(double(nominalMs) / d->factor);
    return int(qBound(1.0, real, double(std::numeric_limits<int>::max())));
}

int ScaledClock::limitMs(qint64 nominalMs) const
{
    return d->limitsScaled.load() ? realMs(nominalMs) : Source::limitMs(nominalMs);
}

qint64 ScaledClock::limitSteadyMs() const
{
    return d->limitsScaled.load() ? steadyMs() : Source::limitSteadyMs();
}

void ScaledClock::setLimitsScaled(bool scaled)
{
    d->limitsScaled = scaled;
}

bool ScaledClock::limitsScaled() const
{
    return d->limitsScaled.load();
}

double ScaledClock::factor() const
{
    return d->factor;
}

void ScaledClock::advance(qint64 ms)
{
    // Negative steps are ignored, which keeps steadyMs() from going back.
    if (ms > 0)
        d->offset += ms;
}

void install(std::shared_ptr<Source> source)
{
    QMutexLocker lock(&g_mutex);
    g_source = std::move(source);
}

std::shared_ptr<Source> current()
{
    // The pointer is copied under the lock, so the caller's source stays alive even if another
    // thread installs a new one.
    QMutexLocker lock(&g_mutex);
    return g_source ? g_source : realClock();
}

qint64 nowMs()
{
    return current()->wallMs();
}

qint64 nowSecs()
{
    return nowMs() / 1000;
}

QDateTime now()
{
    return QDateTime::fromMSecsSinceEpoch(nowMs());
}

QDateTime nowUtc()
{
    return QDateTime::fromMSecsSinceEpoch(nowMs(), Qt::UTC);
}

qint64 steadyMs()
{
    return current()->steadyMs();
}

int realMs(qint64 nominalMs)
{
    return current()->realMs(nominalMs);
}

int limitMs(qint64 nominalMs)
{
    return current()->limitMs(nominalMs);
}

qint64 limitSteadyMs()
{
    return current()->limitSteadyMs();
}

void singleShot(qint64 nominalMs, const QObject *ctx, std::function<void()> fn)
{
    QTimer::singleShot(realMs(nominalMs), ctx, std::move(fn));
}

void start(QTimer *timer, qint64 nominalMs)
{
    timer->start(realMs(nominalMs));
}

void setInterval(QTimer *timer, qint64 nominalMs)
{
    timer->setInterval(realMs(nominalMs));
}

void Stopwatch::start()
{
    m_start = steadyMs();
}

qint64 Stopwatch::restart()
{
    const qint64 now = steadyMs();
    // An unstarted stopwatch reports 0, and so does one whose clock was exchanged for one with an
    // earlier time.
    const qint64 before = m_start < 0 ? 0 : qMax<qint64>(0, now - m_start);
    m_start = now;
    return before;
}

void Stopwatch::invalidate()
{
    m_start = -1;
}

bool Stopwatch::isValid() const
{
    return m_start >= 0;
}

qint64 Stopwatch::elapsed() const
{
    // A stopwatch started under one clock and read under another (a test's
    // clock came or went) reads 0 rather than a time that went back.
    return m_start < 0 ? 0 : qMax<qint64>(0, steadyMs() - m_start);
}

bool Stopwatch::hasExpired(qint64 ms) const
{
    // Strictly greater: at 100 ms a limit of 100 has not expired, at 101 it has. A negative limit
    // never expires.
    return ms >= 0 && elapsed() > ms;
}

ScopedClock::ScopedClock(double factor, Limits limits)
    : m_clock(std::make_shared<ScaledClock>(factor))
{
    m_clock->setLimitsScaled(limits == Limits::Scaled);
    {
        // This lock must end before install() takes the same non-recursive mutex, or the thread
        // would deadlock.
        QMutexLocker lock(&g_mutex);
        m_previous = g_source;
    }
    install(m_clock);
}

ScopedClock::~ScopedClock()
{
    // Nested scoped clocks must end in reverse order of creation, or an ended clock would be
    // installed again.
    install(m_previous);
}

} // namespace yclock
