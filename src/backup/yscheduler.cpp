/*
 * Places weekly periods in the calendar. setPeriods() stores the list in sorted order and marks it
 * dirty, while occurrences() works only on the list and time it is given. Both go through
 * WeekTime::resolve(), which counts in local time; occurrences() then converts to milliseconds
 * since 1970 UTC.
 */
#include "yscheduler.h"

#include "clock.h"
#include "timeutils.h"

#include <algorithm>

namespace YScheduler {

QDateTime WeekTime::resolve(const QDateTime &now) const
{
    if (day < 1 || day > 7)
        return QDateTime();
    QDate date = now.toLocalTime().date();
    // Adding 7 keeps the remainder from going negative: on a Wednesday (3), Monday (1) gives (1 -
    // 3 + 7) % 7 = 5 days ahead. The same weekday gives 0, so the result can lie earlier today
    // than now.
    const int ahead = (day - date.dayOfWeek() + 7) % 7;
    date = date.addDays(ahead);
    return QDateTime(date, QTime(hour, minute, 0), Qt::LocalTime);
}

} // namespace YScheduler

QString weekday_name(int day)
{
    return weekdayName(day);
}

int day_from_name(const QString &name)
{
    for (int day = 1; day <= 7; ++day) {
        if (name == weekday_name(day))
            return day;
    }
    return -1;
}

void MountpointScheduler::setPeriods(const QList<YScheduler::YSchedulerPeriod> &list)
{
    // Taken once, so that every comparison resolves against the same moment. Starts that cannot be
    // resolved sort last.
    const QDateTime now = yclock::now();
    periods = list;
    std::stable_sort(periods.begin(), periods.end(),
                     [&](const YScheduler::YSchedulerPeriod &a, const YScheduler::YSchedulerPeriod &b) {
                         const QDateTime ra = a.start.resolve(now);
                         const QDateTime rb = b.start.resolve(now);
                         if (!ra.isValid() || !rb.isValid())
                             return ra.isValid();
                         return ra < rb;
                     });
    dirty = true;
}

QList<MountpointScheduler::Span> MountpointScheduler::occurrences(qint64 now,
                                                                  const QList<YScheduler::YSchedulerPeriod> &list)
{
    constexpr int weekMinutes = 7 * 24 * 60;
    const QDateTime nowTime = QDateTime::fromMSecsSinceEpoch(now).toLocalTime();
    const qint64 nowSecs = now / 1000;
    QList<Span> result;
    for (const auto &period : list) {
        if (!period.isValid())
            continue;
        // The latest start at or before now; the period runs from there when
        // now lies before its end, else it runs next one week later.
        const QDateTime candidate = period.start.resolve(nowTime);
        const QDateTime previous = candidate.toSecsSinceEpoch() > nowSecs ? candidate.addDays(-7) : candidate;
        // The length, wrapped at the end of the week: Sunday 22:00 is minute 9960 and Monday 06:00
        // is 360, so -9600 + 10080 = 480 minutes. Equal start and end give 0.
        const int minutes = ((period.end.minuteOfWeek() - period.start.minuteOfWeek()) % weekMinutes + weekMinutes)
            % weekMinutes;
        qint64 start = previous.toSecsSinceEpoch();
        qint64 end = previous.addSecs(qint64(minutes) * 60).toSecsSinceEpoch();
        if (nowSecs >= end) {
            // addDays() keeps the local clock time across a daylight saving change, which adding a
            // week of seconds would not.
            const QDateTime following = previous.addDays(7);
            start = following.toSecsSinceEpoch();
            end = following.addSecs(qint64(minutes) * 60).toSecsSinceEpoch();
        }
        result.append(Span(start * 1000, end * 1000));
    }
    std::stable_sort(result.begin(), result.end(), [](const Span &a, const Span &b) { return a.first < b.first; });
    return result;
}

void MountpointScheduler::forEachItem(const std::function<void(int, std::shared_ptr<Item>)> &fn) const
{
    // fn must not add or remove items, as that would invalidate the iterator.
    for (auto it = items.constBegin(); it != items.constEnd(); ++it)
        fn(it.key(), it.value());
}

void register_scheduler_meta_types()
{
    qRegisterMetaType<YScheduler::YSchedulerPeriod>("YScheduler::YSchedulerPeriod");
    qRegisterMetaType<QList<YScheduler::YSchedulerPeriod>>("QList<YScheduler::YSchedulerPeriod>");
}
