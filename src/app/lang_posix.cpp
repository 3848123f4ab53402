// On Linux the display languages come from the locale's environment.
#include <sstream>

#include "app/lang.h"
#include "host/system.h"

namespace klq::app {

base::Result<std::vector<std::string>> preferredLanguages() {
  std::vector<std::string> out;
  std::string list = host::getEnv("LANGUAGE");
  if (list.empty()) list = host::getEnv("LANG");
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ':');) {
    item = item.substr(0, item.find('.'));  // "de_DE.UTF-8" -> "de_DE"
    if (!item.empty() && item != "C" && item != "POSIX") out.push_back(item);
  }
  return out;
}

}  // namespace klq::app
