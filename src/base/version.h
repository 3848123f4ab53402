// The version of the client's programs (klq-client.exe, klq-sync), as they show it.
#pragma once

#include <string_view>

namespace klq::base {

inline constexpr std::string_view kVersion = "0.4.0";

}  // namespace klq::base
