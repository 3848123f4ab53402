// A folder of a test's own under the system's temporary folder, removed with everything in it.
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include "base/text.h"

namespace klq::testing {

struct scratch {
  scratch() {
    dir = std::filesystem::temp_directory_path() / ("klq-test-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(dir);
  }
  ~scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The folder, or a path inside it.
  std::string path(const std::string& name = "") const {
    return name.empty() ? base::PathToUtf8(dir) : base::PathToUtf8(dir / base::PathFromUtf8(name));
  }
  std::filesystem::path dir;
};

}  // namespace klq::testing
