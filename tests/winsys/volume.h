// The volume a contract test runs on: the simulator, the platform in a temporary folder, or the
// platform's calls over the stand-in cldapi.dll under wine.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "winsys/sys.h"

namespace klq::winsys::testing {

struct Volume {
  std::shared_ptr<Sys> sys;
  std::u16string dir;                   // an empty folder of the test's own, without a trailing "\"
  std::function<void()> watching;       // returns once a pending ReadDirectoryChangesW buffers changes
  std::function<void()> done;           // removes what the test left
  // The platform's rules that the test's calls broke, one line each (only a strict volume keeps
  // them; the others give "").
  std::function<std::string()> broken = [] { return std::string(); };
  bool strict = false;
  // Shortens the time the platform waits for an answer (60 s); null where it cannot be.
  std::function<void(std::chrono::milliseconds)> timeout;
};

Volume NewVolume();

}  // namespace klq::winsys::testing
