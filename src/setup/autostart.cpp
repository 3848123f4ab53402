/*
 * Reads, writes and removes the sign-in start entry through whichever registry the caller passes
 * in, so the logic does not depend on the real one.
 */
#include "setup/autostart.h"

namespace klq::setup {

bool autostart(host::Registry& reg) {
  auto key = reg.open(host::hive::user, std::string(kRunKey));
  if (!key) return false;
  auto v = (*key)->get(std::string(kRunValue));
  return v && (v->type == host::regValue::sz || v->type == host::regValue::expand);
}

base::Error setAutostartTo(host::Registry& reg, const std::string& exe) {
  KLQ_TRY_ASSIGN(auto key, reg.create(host::hive::user, std::string(kRunKey)));
  // Without the quotes, a path such as C:\Program Files\x.exe could be split at its space when the
  // command is run.
  return key->set(std::string(kRunValue), {.type = host::regValue::sz, .text = "\"" + exe + "\""});
}

base::Error setAutostart(host::Registry& reg, bool on, const std::string& exe) {
  if (on) return setAutostartTo(reg, exe);
  auto key = reg.open(host::hive::user, std::string(kRunKey));
  // No key means no value to delete, so only other errors are passed on.
  if (!key) return base::Is(key.error(), base::ErrNotFound) ? base::Error() : key.error();
  base::Error err = (*key)->remove(std::string(kRunValue));
  return base::Is(err, base::ErrNotFound) ? base::Error() : err;
}

}  // namespace klq::setup
