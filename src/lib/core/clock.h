#pragma once

#include <QDateTime>
#include <QtGlobal>

#include <functional>
#include <memory>

class QObject;
class QTimer;

// The one clock of the process. Everything that reads the time or waits goes
// through it: wall time, a monotonic time for intervals, and the real length
// of a nominal wait. Production runs on the real clock; tests install a
// ScaledClock, so that minutes of retries and back-off pass in milliseconds
// while every component still sees consistent nominal times.
namespace yclock {

class Source
{
public:
    virtual ~Source() = default;
    // Milliseconds since the epoch.
    virtual qint64 wallMs() const = 0;
    // Monotonic milliseconds (any origin); never goes back.
    virtual qint64 steadyMs() const = 0;
    // How many real milliseconds a wait of nominalMs lasts (at least 1 for a
    // positive nominal wait, 0 for 0).
    virtual int realMs(qint64 nominalMs) const = 0;
};

// The real clock.
class RealClock : public Source
{
public:
    qint64 wallMs() const override;
    qint64 steadyMs() const override;
    int realMs(qint64 nominalMs) const override;
};

// A clock that runs `factor` times faster than real time and can be moved
// forward by hand. Waits last nominal/factor real milliseconds; time read
// from it advances factor times as fast as real time, plus what advance()
// added. It starts from the times of the clock in use when it is made; when
// it is removed again, the clock before it goes on from its own times.
class ScaledClock : public Source
{
public:
    explicit ScaledClock(double factor = 1.0);
    qint64 wallMs() const override;
    qint64 steadyMs() const override;
    int realMs(qint64 nominalMs) const override;

    double factor() const;
    // Moves both times forward; pending waits are not shortened.
    void advance(qint64 ms);

private:
    struct State;
    std::shared_ptr<State> d;
};

// Installs the clock of the process; nullptr puts the real clock back.
void install(std::shared_ptr<Source> source);
std::shared_ptr<Source> current();

qint64 nowMs();
qint64 nowSecs();
QDateTime now();
QDateTime nowUtc();
qint64 steadyMs();
int realMs(qint64 nominalMs);

// Runs fn on ctx's thread after a nominal wait; dropped when ctx is gone.
void singleShot(qint64 nominalMs, const QObject *ctx, std::function<void()> fn);
// (Re)starts a timer with a nominal interval.
void start(QTimer *timer, qint64 nominalMs);
void setInterval(QTimer *timer, qint64 nominalMs);

// An elapsed-time measure on the process clock (the QElapsedTimer of the
// code that must run under a scaled clock).
class Stopwatch
{
public:
    void start();
    qint64 restart(); // the elapsed time before the restart
    void invalidate();
    bool isValid() const;
    qint64 elapsed() const; // 0 when not started
    bool hasExpired(qint64 ms) const;

private:
    qint64 m_start = -1;
};

// Installs a ScaledClock for the life of the object (tests).
class ScopedClock
{
public:
    explicit ScopedClock(double factor);
    ~ScopedClock();
    ScaledClock &clock() { return *m_clock; }

private:
    std::shared_ptr<ScaledClock> m_clock;
    std::shared_ptr<Source> m_previous;
};

} // namespace yclock
