// Files compiled into the program (see klq_embed in cmake/klq.cmake).
#pragma once

#include <span>
#include <string_view>

namespace klq::base {

struct EmbeddedFile {
  std::string_view name;  // file name without folder
  std::string_view data;
};

}  // namespace klq::base
