#pragma once

namespace platform {

// The first day of the week of the user's time locale (LC_ALL, LC_TIME,
// LANG), 1 = Monday ... 7 = Sunday; 0 when the locale cannot be read.
int locale_first_day_of_week();

// The C library describes the week by the date of a day that begins it
// (`week1stday`, e.g. 19971130, a Sunday) and the 1-based index of the
// locale's first day counted from there (`firstWeekday`). Gives 1..7
// (Monday..Sunday), 0 for values that make no sense.
int first_day_from_langinfo(unsigned int week1stday, int firstWeekday);

} // namespace platform
