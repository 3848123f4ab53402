#include "deskclient/usage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "tr/tr.h"

namespace klq::dc {

using base::Error;
using base::Result;
using nlohmann::json;

namespace {

// An integer or null; wrong types are errors.
Error optionalInt(const json* v, std::optional<int64_t>& out, std::string_view what) {
  out.reset();
  if (!v || v->is_null()) return {};
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > uint64_t(INT64_MAX)) return base::Errorf("%s: number out of range", what);
    out = int64_t(v->get<uint64_t>());
    return {};
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  return base::Errorf("%s: not an integer", what);
}

}  // namespace

int Usage::Percent() const {
  if (Limit <= 0) return Used > 0 ? 100 : 0;
  double p = std::floor(double(Used) * 100.0 / double(Limit) + 0.5);
  return p >= 100 ? 100 : int(p);
}

std::string Usage::Text() const {
  if (Limited) return tr::F("Занято %s из %s", sizeText(Used), sizeText(Limit));
  return tr::F("Занято %s", sizeText(Used));
}

std::string sizeText(int64_t n) {
  if (n < 1024) return base::Sprintf("%d %s", n, tr::T("Б"));
  static constexpr const char* units[] = {"КБ", "МБ", "ГБ", "ТБ"};
  double x = double(n) / 1024;
  size_t u = 0;
  while (x >= 1024 && u + 1 < std::size(units)) {
    x /= 1024;
    u++;
  }
  std::string num;
  if (x >= 10) {
    num = base::Sprintf("%d", int64_t(std::floor(x + 0.5)));
  } else {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", x);
    num = buf;
    if (auto dot = num.find('.'); dot != std::string::npos) num.replace(dot, 1, tr::Decimal());
  }
  return num + " " + tr::T(units[u]);
}

Result<std::optional<Usage>> usageOf(std::string_view body) {
  auto parsed = base::Parse(body);
  if (!parsed) return base::Fail(base::Errorf("usage: %w", parsed.error()));
  const json& j = *parsed;
  if (!j.is_object()) return base::Fail(base::New("usage: the answer is not a JSON object"));
  std::optional<int64_t> used, quota, room;
  KLQ_TRY(optionalInt(base::FindFold(j, "Used"), used, "usage: \"used\""));
  KLQ_TRY(optionalInt(base::FindFold(j, "Quota"), quota, "usage: \"quota\""));
  KLQ_TRY(optionalInt(base::FindFold(j, "Room"), room, "usage: \"room\""));
  if (!used) return std::optional<Usage>();
  Usage u;
  u.Used = std::max<int64_t>(*used, 0);
  if (auto limit = quota ? quota : room) {
    u.Limit = std::max<int64_t>(*limit, 0);
    u.Limited = true;
  }
  return u;
}

}  // namespace klq::dc
