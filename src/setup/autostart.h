// Start with Windows: the value "Brevant KL&Q" under HKCU's Run key, holding the quoted path of
// the executable to start. Sign-in turns it on, sign-out and uninstall turn it off, and an update
// points an existing value at the installed copy.
#pragma once

#include <string>
#include <string_view>

#include "host/registry.h"
#include "base/error.h"

namespace klq::setup {

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValue = "Brevant KL&Q";

// Whether the value exists as text.
bool autostart(host::Registry& reg);
// On: the value for exe; off: the value deleted, a missing one counting as success.
base::Error setAutostart(host::Registry& reg, bool on, const std::string& exe);
// The value for the given executable, in double quotes.
base::Error setAutostartTo(host::Registry& reg, const std::string& exe);

// The same over the Windows registry, for the running executable. Elsewhere it is always off.
bool autostart();
base::Error setAutostart(bool on);
base::Error setAutostartTo(const std::string& exe);

}  // namespace klq::setup
