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
//
// A time limit on real work (how long a request may stay idle, how long a
// peer may take to answer) is not a wait: the work takes as long as it takes,
// however fast a test runs the clock. Such limits go through limitMs(), which
// a ScaledClock leaves at real time unless a test about the limit asks for it
// to be scaled as well.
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
    // How many real milliseconds a time limit of nominalMs on real work
    // grants (the nominal time itself, capped to an int, unless scaled).
    virtual int limitMs(qint64 nominalMs) const;
    // Monotonic milliseconds (any origin) for measuring a time limit on real
    // work that is checked rather than waited for: a limit of nominalMs has
    // passed once this has advanced by nominalMs. Real time, unless the clock
    // scales its limits: then its own steady time.
    virtual qint64 limitSteadyMs() const;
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
    // Real time, unless limits are scaled: then the same as realMs().
    int limitMs(qint64 nominalMs) const override;
    qint64 limitSteadyMs() const override;

    double factor() const;
    // Moves both times forward; pending waits are not shortened.
    void advance(qint64 ms);
    // Whether time limits on real work run at the clock's speed too (for a
    // test about such a limit); off by default.
    void setLimitsScaled(bool scaled);
    bool limitsScaled() const;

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
int limitMs(qint64 nominalMs);
qint64 limitSteadyMs();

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

// Whether a ScaledClock runs the time limits on real work at its speed.
enum class Limits { Real, Scaled };

// Installs a ScaledClock for the life of the object (tests).
class ScopedClock
{
public:
    explicit ScopedClock(double factor, Limits limits = Limits::Real);
    ~ScopedClock();
    ScaledClock &clock() { return *m_clock; }

private:
    std::shared_ptr<ScaledClock> m_clock;
    std::shared_ptr<Source> m_previous;
};

} // namespace yclock
