// Win32 error codes as errors; codes 2 and 3 (file or path not found) test as ErrNotFound.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace klq::host {

base::Error winError(uint32_t code);
// The calling thread's last Win32 error.
base::Error lastError();

}  // namespace klq::host
