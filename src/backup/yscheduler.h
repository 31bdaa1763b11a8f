#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QPair>

#include <functional>
#include <memory>

namespace YScheduler {

// A time of the week: day 1 (Monday) to 7 (Sunday), hour and minute.
struct WeekTime
{
    int day = 1;
    int hour = 0;
    int minute = 0;

    bool isValid() const { return day >= 1 && day <= 7 && hour >= 0 && hour < 24 && minute >= 0 && minute < 60; }
    // The first date on or after the date of now with this weekday, at
    // hour:minute:00 local time; invalid for a day outside 1 to 7.
    QDateTime resolve(const QDateTime &now) const;
    // Minutes since Monday 00:00.
    int minuteOfWeek() const { return ((day - 1) * 24 + hour) * 60 + minute; }
    bool operator==(const WeekTime &o) const { return day == o.day && hour == o.hour && minute == o.minute; }
};

// One weekly backup period.
struct YSchedulerPeriod
{
    WeekTime start;
    WeekTime end;
    int mountpoint = -1;

    bool isValid() const { return start.isValid() && end.isValid(); }
    bool operator==(const YSchedulerPeriod &o) const
    {
        return start == o.start && end == o.end && mountpoint == o.mountpoint;
    }
};

} // namespace YScheduler

Q_DECLARE_METATYPE(YScheduler::YSchedulerPeriod)
Q_DECLARE_METATYPE(QList<YScheduler::YSchedulerPeriod>)

// "Monday" ... "Sunday" for 1 to 7, empty otherwise.
QString weekday_name(int day);
// The inverse, exact and case-sensitive; -1 for any other text.
int day_from_name(const QString &name);

// The weekly timetable state of the mount point worker. Times are
// milliseconds since 1970 UTC.
class MountpointScheduler
{
public:
    using Span = QPair<qint64, qint64>;
    struct Item
    {
        bool started = false;
    };

    // Sorts by start resolved against the current local time.
    void setPeriods(const QList<YScheduler::YSchedulerPeriod> &periods);
    // One (start, end) pair per valid period, sorted by start. A period
    // whose week time lies around now is placed where it runs now, also when
    // it spans the end of the week; otherwise at its next start.
    static QList<Span> occurrences(qint64 now, const QList<YScheduler::YSchedulerPeriod> &periods);
    void forEachItem(const std::function<void(int, std::shared_ptr<Item>)> &fn) const;

    qint64 lastEvaluation = 0;
    bool dirty = false;
    bool running = false;
    QList<YScheduler::YSchedulerPeriod> periods;
    Span next{0, 0};
    Span current{0, 0};
    QHash<int, std::shared_ptr<Item>> items;
};

// Registers the period meta types by name.
void register_scheduler_meta_types();
