#include "base/httpdate.h"

#include <array>

#include "base/format.h"

namespace klq::base {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool SameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A small cursor over the text; every step fails once anything does not match.
struct Scanner {
  std::string_view s;
  bool ok = true;

  bool Lit(std::string_view lit) {
    if (ok && s.starts_with(lit)) {
      s.remove_prefix(lit.size());
      return true;
    }
    return ok = false;
  }
  // Exactly n digits, or between min and n when min is given.
  int Num(int n, int min = -1) {
    if (min < 0) min = n;
    int v = 0, got = 0;
    while (ok && got < n && !s.empty() && s.front() >= '0' && s.front() <= '9') {
      v = v * 10 + (s.front() - '0');
      s.remove_prefix(1);
      ++got;
    }
    if (got < min) ok = false;
    return v;
  }
  // One of names (compared without regard to case); its index.
  template <std::size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; ok && i < N; ++i)
      if (s.size() >= names[i].size() && SameFold(s.substr(0, names[i].size()), names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    ok = false;
    return 0;
  }
  void Clock(int& h, int& m, int& sec) {
    h = Num(2);
    Lit(":");
    m = Num(2);
    Lit(":");
    sec = Num(2);
  }
};

bool LeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(int64_t y, int month) {
  constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && LeapYear(y) ? 29 : days[month];
}

}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

Result<int64_t> ParseHTTPDate(std::string_view text) {
  Scanner sc{text};
  int year = 0, month = 0, day = 0, h = 0, m = 0, sec = 0;
  const auto comma = text.find(',');
  if (comma == 3) {  // IMF-fixdate
    sc.Name(kDays);
    sc.Lit(", ");
    day = sc.Num(2);
    sc.Lit(" ");
    month = sc.Name(kMonths);
    sc.Lit(" ");
    year = sc.Num(4);
    sc.Lit(" ");
    sc.Clock(h, m, sec);
    sc.Lit(" GMT");
  } else if (comma != std::string_view::npos) {  // RFC 850
    sc.Name(kLongDays);
    sc.Lit(", ");
    day = sc.Num(2);
    sc.Lit("-");
    month = sc.Name(kMonths);
    sc.Lit("-");
    year = sc.Num(2);
    year += year >= 69 ? 1900 : 2000;
    sc.Lit(" ");
    sc.Clock(h, m, sec);
    sc.Lit(" GMT");
  } else {  // asctime: the day is padded with a space, or written with one or two digits
    sc.Name(kDays);
    sc.Lit(" ");
    month = sc.Name(kMonths);
    sc.Lit(" ");
    if (sc.ok && sc.s.starts_with(' ')) sc.s.remove_prefix(1);
    day = sc.Num(2, 1);
    sc.Lit(" ");
    sc.Clock(h, m, sec);
    sc.Lit(" ");
    year = sc.Num(4);
  }
  if (!sc.ok || !sc.s.empty()) return Fail(Errorf("invalid HTTP date %q", text));
  if (day < 1 || static_cast<unsigned>(day) > DaysIn(year, month) || h > 23 || m > 59 || sec > 59)
    return Fail(Errorf("HTTP date out of range %q", text));
  return DaysFromCivil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day)) * 86400 + h * 3600 +
         m * 60 + sec;
}

std::string FormatHTTPDate(int64_t t) {
  int64_t days = t / 86400, rem = t % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const CivilDate c = CivilFromDays(days);
  const int64_t wd = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[wd], c.day, kMonths[c.month - 1], c.year,
                 rem / 3600, rem / 60 % 60, rem % 60);
}

}  // namespace klq::base
