// HTTP dates (Last-Modified, Date): the three forms the HTTP standard allows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace klq::base {

// Seconds since the Unix epoch from "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate),
// "Sunday, 06-Nov-94 08:49:37 GMT" (RFC 850; years 69-99 are 19xx, 00-68 are 20xx) or
// "Sun Nov  6 08:49:37 1994" (asctime). Names are matched without regard to letter case.
Result<int64_t> ParseHTTPDate(std::string_view text);
// IMF-fixdate.
std::string FormatHTTPDate(int64_t unix_seconds);

// Calendar helpers (proleptic Gregorian, UTC), shared with the log's formatting.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
struct CivilDate {
  int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
};
CivilDate CivilFromDays(int64_t days);

}  // namespace klq::base
