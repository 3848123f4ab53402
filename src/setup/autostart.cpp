/*
 * Keeps the start-with-Windows value through whichever registry it is handed; switching on goes
 * through setAutostartTo, and switching off treats a missing key or value as done.
 */
#include "setup/autostart.h"

namespace klq::setup {

bool autostart(app::Registry& reg) {
  auto key = reg.open(app::hive::user, std::string(kRunKey));
  if (!key) return false;
  auto v = (*key)->get(std::string(kRunValue));
  return v && (v->type == app::regValue::sz || v->type == app::regValue::expand);
}

base::Error setAutostartTo(app::Registry& reg, const std::string& exe) {
  KLQ_TRY_ASSIGN(auto key, reg.create(app::hive::user, std::string(kRunKey)));
  // The quotes keep a path with spaces in one piece when Windows runs the value as a command line.
  return key->set(std::string(kRunValue), {.type = app::regValue::sz, .text = "\"" + exe + "\""});
}

base::Error setAutostart(app::Registry& reg, bool on, const std::string& exe) {
  if (on) return setAutostartTo(reg, exe);
  auto key = reg.open(app::hive::user, std::string(kRunKey));
  if (!key) return base::Is(key.error(), base::ErrNotFound) ? base::Error() : key.error();
  base::Error err = (*key)->remove(std::string(kRunValue));
  return base::Is(err, base::ErrNotFound) ? base::Error() : err;
}

}  // namespace klq::setup
