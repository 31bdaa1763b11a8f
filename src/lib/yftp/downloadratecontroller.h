#pragma once

#include <QMap>
#include <QObject>
#include <QSet>

class QTimer;

namespace Yftp {

// Shares one download bandwidth limit among the downloads of one thread. A
// download asks allowance() how many of the bytes its reply has it may take
// now; the budget is refilled every half second, and each refill wakes all
// downloads (starvedDownloadsGogo, then otherDownloadsGogo) so that those
// held back read again. Rate 0 means no limit.
class DownloadRateController : public QObject
{
    Q_OBJECT

public:
    DownloadRateController();

    // Starts the half-second tick (once) and sets the shared rate.
    void enable(qint64 rate);
    // The same; named after the tick it starts.
    void startTimer(qint64 rate) { enable(rate); }

    qint64 rate() const { return m_rate; }
    bool isLimited() const { return m_limited; }
    // Bytes download id may take now out of wanted.
    qint64 allowance(qint64 wanted, qint64 id);
    bool isStarved(qint64 id) const { return m_starved.contains(id); }

public slots:
    void changeRate(qint64 rate);
    // Sets (rate > 0) or clears (rate 0) a download's own rate.
    void changeRate(qint64 rate, qint64 id);
    bool isSingleRated(qint64 id) const;
    void addStarved(qint64 id);
    void removeStarved(qint64 id);
    void endRateControllerForId(qint64 id);
    // The tick: a fresh budget, then the wake-up signals. The timer calls it;
    // so may any other clock.
    void newSecond();

signals:
    void starvedDownloadsGogo();
    void otherDownloadsGogo();

private:
    static qint64 budget(qint64 rate) { return qint64(double(rate) * 0.5); }

    QSet<qint64> m_singleRated;
    QMap<qint64, qint64> m_idRates;
    QMap<qint64, qint64> m_idUsed;
    QSet<qint64> m_starved;
    bool m_limited = false;
    qint64 m_rate = 0;
    qint64 m_used = 0;
    QTimer *m_tickTimer = nullptr;
};

} // namespace Yftp
