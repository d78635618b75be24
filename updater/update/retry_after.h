#pragma once
// A server's "come back later" (Retry-After on a 429 or a 503), read from
// its header value: a number of seconds, or an HTTP date. A hostile or
// mistaken server cannot hold the updates back for longer than a day.
#include <cstdint>
#include <ctime>

inline constexpr uint32_t kRetryAfterLimitSeconds = 24 * 60 * 60;

// The wait the value asks for, bounded by the limit (a date in the past is
// no wait); false when the value is neither form.
bool parseRetryAfter(const char* value, std::time_t now, uint32_t& seconds);

// The seconds since 1970 of an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37
// GMT"), the one form of an HTTP date that senders must use; false for
// anything else.
bool parseHttpDate(const char* text, std::time_t& when);
