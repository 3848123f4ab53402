// No Run key outside Windows: start with Windows is always off there, and turning it off works.
#include "setup/autostart.h"

namespace klq::setup {

bool autostart() { return false; }
base::Error setAutostart(bool on) { return on ? base::New("start with Windows: not on this system") : base::Error(); }
base::Error setAutostartTo(const std::string&) { return base::New("start with Windows: not on this system"); }

}  // namespace klq::setup
