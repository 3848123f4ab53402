#include "base/json.h"

#include <cmath>
#include <exception>

#include "base/format.h"
#include "base/text.h"

namespace klq::base {

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the text, which
// for a parse error gives the line and column.
std::string_view Bare(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    const auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return what;
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return Fail(Errorf("json: %s", Bare(e.what())));
  }
}

std::string Dump(const Json& v, int indent) {
  try {
    return v.dump(indent, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";  // only when memory runs out
  }
}

const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json* FindFold(const Json& obj, std::string_view key) {
  if (const Json* v = Find(obj, key)) return v;
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

std::string AsString(const Json* v) {
  return v && v->is_string() ? v->get_ref<const std::string&>() : std::string();
}

int64_t AsInt(const Json* v) {
  if (!v) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // 2^63 is the first double above the range.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<int64_t>(d);
  }
  return 0;
}

double AsFloat(const Json* v) { return v && v->is_number() ? v->get<double>() : 0; }

bool AsBool(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

}  // namespace klq::base
