#include "timeutils.h"

#include <cmath>

ScheduleTime schedule_time_add(const ScheduleTime &point, const QTime &time)
{
    ScheduleTime out;
    out.minute = point.minute + time.minute();
    out.hour = point.hour + time.hour() + (out.minute > 59 ? 1 : 0);
    out.weekday = point.weekday + (out.hour >= 24 ? 1 : 0);
    if (out.weekday > 7)
        out.weekday %= 7;
    if (out.hour >= 24)
        out.hour -= 24;
    if (out.minute >= 60)
        out.minute -= 60;
    return out;
}

double uuid_timestamp(const QString &text, bool *failed)
{
    if (failed)
        *failed = false;
    QString digits = text;
    digits.remove(QLatin1Char('{')).remove(QLatin1Char('}')).remove(QLatin1Char('-'));
    bool ok = false;
    const quint64 head = digits.left(16).toULongLong(&ok, 16);
    if (!ok || digits.size() < 16) {
        if (failed)
            *failed = true;
        return 0;
    }
    const quint64 timeLow = head >> 32;
    const quint64 timeMid = (head >> 16) & 0xFFFF;
    const quint64 timeHiAndVersion = head & 0xFFFF;
    // 100-ns intervals since 1582-10-15; fits in 60 bits, so signed is safe.
    const qint64 count = qint64(((timeHiAndVersion & 0x0FFF) << 48) | (timeMid << 32) | timeLow);
    const qint64 unixEpoch = 0x01b21dd213814000LL;
    return double(count - unixEpoch) / 10000000.0 * 100.0;
}

QDateTime uuid_text_datetime(const QString &text, bool *failed)
{
    bool bad = false;
    const double hundredths = uuid_timestamp(text, &bad);
    if (failed)
        *failed = bad;
    if (bad)
        return QDateTime();
    return QDateTime::fromMSecsSinceEpoch(qint64(std::trunc(hundredths * 10.0)), Qt::LocalTime);
}

QDateTime uuid_datetime(const QUuid &uuid)
{
    return uuid_text_datetime(uuid.toString(), nullptr);
}
