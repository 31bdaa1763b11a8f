#include "systemlocale.h"

#include <cstdint>
#include <langinfo.h>
#include <locale.h>

namespace platform {

int first_day_from_langinfo(unsigned int week1stday, int firstWeekday)
{
    const int year = static_cast<int>(week1stday / 10000);
    const int month = static_cast<int>(week1stday / 100 % 100);
    const int day = static_cast<int>(week1stday % 100);
    if (year < 1600 || month < 1 || month > 12 || day < 1 || day > 31 || firstWeekday < 1 || firstWeekday > 7)
        return 0;
    // Day of the week of that date (Sakamoto's method; 0 = Sunday).
    static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    const int y = month < 3 ? year - 1 : year;
    const int sunday0 = (y + y / 4 - y / 100 + y / 400 + offsets[month - 1] + day) % 7;
    const int first = (sunday0 + firstWeekday - 1) % 7; // 0 = Sunday
    return first == 0 ? 7 : first;
}

int locale_first_day_of_week()
{
    locale_t loc = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr))
        return 0;
    // The C library hands the week's first date out as a number in the pointer.
    const auto week1stday = static_cast<unsigned int>(
        reinterpret_cast<std::uintptr_t>(::nl_langinfo_l(_NL_TIME_WEEK_1STDAY, loc)));
    const char *first = ::nl_langinfo_l(_NL_TIME_FIRST_WEEKDAY, loc);
    const int result = first ? first_day_from_langinfo(week1stday, static_cast<int>(*first)) : 0;
    ::freelocale(loc);
    return result;
}

} // namespace platform
