#pragma once

#include "utils.h" // format_rate_per_second for the rate texts

#include <QString>
#include <QtGlobal>

#include <array>
#include <functional>
#include <map>
#include <tuple>

// Turns the byte counts that transfers report at irregular moments into
// steady rates: bytes are summed per tick, the last 20 ticks of every item and
// of all items together are kept, and every tick reports each item's average
// rate to the listener. Not thread-safe: it belongs to one model's thread.
class TransferSpeedMeter
{
public:
    static constexpr int SampleCount = 20;
    // (item id, bytes per second, transferred bytes, total bytes)
    using Listener = std::function<void(qint64, qint64, qint64, qint64)>;

    explicit TransferSpeedMeter(int tickIntervalMs);

    void setListener(Listener listener);
    // False (keeping the first total) when the id is tracked already.
    bool addItem(qint64 id, qint64 total);
    void removeItem(qint64 id);
    void addSample(qint64 id, qint64 bytes);
    // (transferred, total, bytes per second); zeros for an unknown id.
    std::tuple<qint64, qint64, qint64> itemRate(qint64 id) const;
    qint64 bytesPerSecond() const;
    void tick();

    int tickCount() const { return m_tickCount; }
    qint64 totalBytes() const { return m_totalBytes; }

private:
    using Ring = std::array<qint64, SampleCount>;
    struct Item
    {
        qint64 total = 0;
        qint64 transferred = 0;
        qint64 current = 0;
        Ring samples;
    };

    qint64 averageRate(const Ring &ring) const;

    int m_tickInterval;
    int m_ticksPerSecond;
    int m_tickCount = 0;
    std::map<qint64, Item> m_items;
    qint64 m_totalBytes = 0;
    qint64 m_currentBytes = 0;
    Ring m_samples;
    Listener m_listener;
};
