// Win32 error codes as errors; codes 2 and 3 (file or path not found) test as ErrNotFound.
#pragma once

#include <cstdint>
#include <system_error>

#include "base/error.h"

namespace klq::host {

base::Error winError(uint32_t code);
// A library's error code by its category: the system's codes are Win32 codes; the C library's
// (std::filesystem reports many of its checks so) become the Win32 code of the same failure, so
// that the user reads the system's own text either way.
base::Error winError(const std::error_code& ec);
// The calling thread's last Win32 error.
base::Error lastError();

}  // namespace klq::host
