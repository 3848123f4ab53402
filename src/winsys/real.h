// The platform itself, on Windows: kernel32 called directly, cldapi.dll loaded from the system
// folder at the first Cloud Files call and each of its functions looked up by name at first use,
// so that the program starts on a Windows without the Cloud Files API and says so.
#pragma once

#include <cstdint>
#include <memory>

#include "winsys/sys.h"

namespace klq::winsys {

std::shared_ptr<Sys> NewReal();

// How many Cloud Files functions this process has actually called through Real.
uint64_t RealCfCalls();

}  // namespace klq::winsys
