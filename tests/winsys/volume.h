// The volume a contract test runs on: the simulator, or the platform in a temporary folder.
#pragma once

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
};

Volume NewVolume();

}  // namespace klq::winsys::testing
