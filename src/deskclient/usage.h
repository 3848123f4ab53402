// Storage use of the account, as the server reports it and as the user reads it.
#pragma once

#include <cstdint>
#include <string>

namespace klq::dc {

// Storage use of the account.
struct Usage {
  int64_t Used = 0;
  int64_t Limit = 0;
  bool Limited = false;
  int Percent() const;
  std::string Text() const;  // "Занято %s из %s" or "Занято %s"
};

// "1,5 МБ": a byte count with its unit, in the current language.
std::string sizeText(int64_t n);

}  // namespace klq::dc
