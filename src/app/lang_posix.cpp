// On Linux the display languages come from the locale's environment.
#include <sstream>

#include "app/lang.h"
#include "app/system.h"

namespace klq::app {

base::Result<std::vector<std::string>> preferredLanguages() {
  std::vector<std::string> out;
  std::string list = getEnv("LANGUAGE");
  if (list.empty()) list = getEnv("LANG");
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ':');) {
    item = item.substr(0, item.find('.'));  // "de_DE.UTF-8" -> "de_DE"
    if (!item.empty() && item != "C" && item != "POSIX") out.push_back(item);
  }
  return out;
}

}  // namespace klq::app
