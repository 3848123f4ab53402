// Storage use of the account, as the server reports it and as the user reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace klq::dc {

// Storage use of the account.
struct Usage {
  int64_t Used = 0;
  int64_t Limit = 0;
  bool Limited = false;
  int Percent() const;
  std::string Text() const;  // "Занято %s из %s" or "Занято %s"
};

// The answer of /api/me: no value when it reports no use ("used" missing or null); "quota", or
// else "room", is the limit. Keys match in any letter case; a value of the wrong type is an error.
base::Result<std::optional<Usage>> usageOf(std::string_view body);

// "1,5 МБ": a byte count with its unit, in the current language.
std::string sizeText(int64_t n);

}  // namespace klq::dc
