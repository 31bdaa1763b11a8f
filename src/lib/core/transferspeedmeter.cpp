/*
 * Collects reported bytes per item and in total, and turns them into rates at each tick.
 * addSample() adds to the running counts, tick() moves those into ring buffers and resets them,
 * and averageRate() reads the rings. The owner must call tick() at the interval given to the
 * constructor, or the rates are scaled wrongly.
 */
#include "transferspeedmeter.h"

#include <QDebug>

TransferSpeedMeter::TransferSpeedMeter(int tickIntervalMs)
    : m_tickInterval(tickIntervalMs)
    , m_ticksPerSecond(tickIntervalMs > 0 ? 1000 / tickIntervalMs : 0)
{
    // -1 marks a slot that no tick has filled yet; a real sample of 0 still counts in the average.
    m_samples.fill(-1);
}

void TransferSpeedMeter::setListener(Listener listener)
{
    m_listener = std::move(listener);
}

bool TransferSpeedMeter::addItem(qint64 id, qint64 total)
{
    if (m_items.count(id))
        return false;
    Item item;
    item.total = total;
    item.samples.fill(-1);
    m_items.emplace(id, item);
    return true;
}

void TransferSpeedMeter::removeItem(qint64 id)
{
    m_items.erase(id);
}

void TransferSpeedMeter::addSample(qint64 id, qint64 bytes)
{
    if (bytes < 0)
        return;
    auto it = m_items.find(id);
    if (it == m_items.end()) {
        qDebug() << "no such item for progress" << id << bytes;
        return;
    }
    it->second.transferred += bytes;
    it->second.current += bytes;
    m_totalBytes += bytes;
    m_currentBytes += bytes;
}

qint64 TransferSpeedMeter::averageRate(const Ring &ring) const
{
    qint64 sum = 0;
    qint64 count = 0;
    for (qint64 sample : ring) {
        if (sample == -1)
            continue;
        sum += sample;
        ++count;
    }
    if (count == 0)
        return 0;
    // Samples of 100, 200 and 300 bytes at 250 ms per tick average 200, times 4 ticks gives 800
    // bytes per second.
    return sum / count * m_ticksPerSecond;
}

std::tuple<qint64, qint64, qint64> TransferSpeedMeter::itemRate(qint64 id) const
{
    auto it = m_items.find(id);
    if (it == m_items.end()) {
        qDebug() << "Wat" << id;
        return std::make_tuple(qint64(0), qint64(0), qint64(0));
    }
    return std::make_tuple(it->second.transferred, it->second.total, averageRate(it->second.samples));
}

qint64 TransferSpeedMeter::bytesPerSecond() const
{
    return averageRate(m_samples);
}

void TransferSpeedMeter::tick()
{
    ++m_tickCount;
    // The first tick fills slot 1 and the twentieth slot 0; from then on the oldest sample is
    // overwritten.
    const int slot = m_tickCount % SampleCount;
    Q_ASSERT_X(m_listener, "TransferSpeedMeter::tick", "set a listener before ticking");
    for (auto &entry : m_items) {
        Item &item = entry.second;
        item.samples[slot] = item.current;
        item.current = 0;
        // The listener must not remove the item being reported, as the loop still stands on it.
        if (m_listener)
            m_listener(entry.first, averageRate(item.samples), item.transferred, item.total);
    }
    m_samples[slot] = m_currentBytes;
    m_currentBytes = 0;
}
