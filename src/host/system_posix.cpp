// The system facts on Linux, where the client's logic runs in tests and in the demo.
#include <unistd.h>

#include <cstdlib>

#include "host/system.h"
#include "base/text.h"
#include "tr/tr.h"

namespace klq::host {

std::string getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

base::Result<std::string> homeDir() {
  std::string h = getEnv("HOME");
  if (h.empty()) return base::Fail(base::New("$HOME is not defined"));
  return h;
}

std::string systemName() { return "Linux"; }

std::string computerName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || std::string_view(buf).find_first_not_of(" \t\r\n") == std::string::npos)
    return tr::T("Компьютер");
  return buf;
}

}  // namespace klq::host
