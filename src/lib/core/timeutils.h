#pragma once

#include "utils.h" // uuid_time_ms

#include <QDateTime>
#include <QString>
#include <QTime>
#include <QUuid>

// A point in the weekly backup schedule.
struct ScheduleTime
{
    int weekday = 1; // 1 Monday ... 7 Sunday
    int hour = 0;
    int minute = 0;

    bool operator==(const ScheduleTime &other) const
    {
        return weekday == other.weekday && hour == other.hour && minute == other.minute;
    }
};

// Adds a time of day to a weekly point: minutes carry into the hour, hours
// into the day, and day 8 becomes Monday again.
ScheduleTime schedule_time_add(const ScheduleTime &point, const QTime &time);
// "Monday" ... "Sunday" (not translated) for days 1 to 7; empty otherwise.
QString weekdayName(int day);
// "Monday 9:5": the day's name, the hour and the minute without padding.
QString formatScheduleTime(const ScheduleTime &point);

// The time stored in a time-based (RFC 4122 version 1) UUID, in hundredths of
// a second since 1970-01-01 UTC; failed set and 0 when the text cannot be read.
// The UUID's version is not checked.
double uuid_timestamp(const QString &text, bool *failed);
// The local date-time of that instant; invalid on failure.
QDateTime uuid_text_datetime(const QString &text, bool *failed);
QDateTime uuid_datetime(const QUuid &uuid);
