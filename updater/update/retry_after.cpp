/*
 * Turns a wait header into seconds from now, whichever of its two forms it has. A value of digits
 * alone is taken as the wait itself; everything else must parse as a date, from which the caller's
 * clock is subtracted. Both ways end within 0 and the limit.
 */
#include "retry_after.h"

#include <cstring>

namespace {

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
    // The year is counted from March, so that a leap day falls at its end. 1970-01-01 becomes day
    // 306 of year 1969: era 4, year 369 of it, 584388 + 135080 - 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

bool digitsAt(const char* text, size_t count, int& value) {
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

bool parseHttpDate(const char* text, std::time_t& when) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": fixed width, 29 characters.
    static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (std::strlen(text) != 29) return false;
    bool dayName = false;
    for (const char* name : kDays) dayName = dayName || std::strncmp(text, name, 3) == 0;
    unsigned month = 0;
    for (unsigned i = 0; i < 12; ++i) {
        if (std::strncmp(text + 8, kMonths[i], 3) == 0) month = i + 1;
    }
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    // The length was checked first, so every fixed offset here lies inside the text.
    if (!dayName || month == 0 || std::strncmp(text + 3, ", ", 2) != 0 || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || std::strcmp(text + 25, " GMT") != 0 ||
        !digitsAt(text + 5, 2, day) || !digitsAt(text + 12, 4, year) || !digitsAt(text + 17, 2, hour) ||
        !digitsAt(text + 20, 2, minute) || !digitsAt(text + 23, 2, second)) {
        return false;
    }
    // Second 60 is let through for a leap second.
    if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    const int64_t seconds =
        daysFromCivil(year, month, static_cast<unsigned>(day)) * 86400 + hour * 3600 + minute * 60 + second;
    when = static_cast<std::time_t>(seconds);
    return true;
}

bool parseRetryAfter(const char* value, std::time_t now, uint32_t& seconds) {
    const size_t length = std::strlen(value);
    // An empty value, a sign or a space fails this test and goes on to the date parser.
    if (length > 0 && std::strspn(value, "0123456789") == length) {
        // Any number of digits: a huge one is simply the limit.
        uint64_t wait = 0;
        // Stopping once past the limit keeps the sum from overflowing: it never exceeds 86400 * 10
        // + 9.
        for (const char* c = value; *c != '\0' && wait <= kRetryAfterLimitSeconds; ++c) wait = wait * 10 + (*c - '0');
        seconds = wait > kRetryAfterLimitSeconds ? kRetryAfterLimitSeconds : static_cast<uint32_t>(wait);
        return true;
    }
    std::time_t when = 0;
    if (!parseHttpDate(value, when)) return false;
    const double wait = std::difftime(when, now);
    // Both bounds are tested before the cast, since a double outside the range of uint32_t has no
    // defined conversion. A date 90 seconds ahead gives 90, one two days ahead 86400.
    seconds = wait <= 0 ? 0 : wait >= kRetryAfterLimitSeconds ? kRetryAfterLimitSeconds : static_cast<uint32_t>(wait);
    return true;
}
