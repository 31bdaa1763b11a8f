#include "timeutils.h"

QString weekdayName(int day)
{
    static const char *const names[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    if (day < 1 || day > 7)
        return QString();
    return QLatin1String(names[day - 1]);
}

QString formatScheduleTime(const ScheduleTime &point)
{
    return QStringLiteral("%1 %2:%3").arg(weekdayName(point.weekday)).arg(point.hour).arg(point.minute);
}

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

namespace {

// The 100-ns intervals since 1970-01-01 UTC stored in a time-based UUID text
// (RFC 4122: time_low, time_mid, time_hi_and_version); false when the text
// cannot be read. The UUID's version is not checked.
bool uuid_intervals_since_1970(const QString &text, qint64 *intervals)
{
    QString digits = text;
    digits.remove(QLatin1Char('{')).remove(QLatin1Char('}')).remove(QLatin1Char('-'));
    bool ok = false;
    const quint64 head = digits.left(16).toULongLong(&ok, 16);
    if (!ok || digits.size() < 16)
        return false;
    const quint64 timeLow = head >> 32;
    const quint64 timeMid = (head >> 16) & 0xFFFF;
    const quint64 timeHiAndVersion = head & 0xFFFF;
    // 100-ns intervals since 1582-10-15; fits in 60 bits, so signed is safe.
    const qint64 count = qint64(((timeHiAndVersion & 0x0FFF) << 48) | (timeMid << 32) | timeLow);
    const qint64 unixEpoch = 0x01b21dd213814000LL;
    *intervals = count - unixEpoch;
    return true;
}

} // namespace

double uuid_timestamp(const QString &text, bool *failed)
{
    qint64 intervals = 0;
    const bool ok = uuid_intervals_since_1970(text, &intervals);
    if (failed)
        *failed = !ok;
    return ok ? double(intervals) / 10000000.0 * 100.0 : 0.0;
}

QDateTime uuid_text_datetime(const QString &text, bool *failed)
{
    qint64 intervals = 0;
    const bool ok = uuid_intervals_since_1970(text, &intervals);
    if (failed)
        *failed = !ok;
    if (!ok)
        return QDateTime();
    // Whole milliseconds in integer arithmetic: going through the hundredths
    // as a double would lose a millisecond to rounding (0.59 s gave 589 ms).
    return QDateTime::fromMSecsSinceEpoch(intervals / 10000, Qt::LocalTime);
}

QDateTime uuid_datetime(const QUuid &uuid)
{
    return uuid_text_datetime(uuid.toString(), nullptr);
}

qint64 uuid_time_ms(const QUuid &uuid)
{
    if (uuid.isNull() || uuid.version() != QUuid::Time)
        return -1;
    qint64 intervals = 0;
    if (!uuid_intervals_since_1970(uuid.toString(), &intervals))
        return -1;
    return intervals / 10000;
}
