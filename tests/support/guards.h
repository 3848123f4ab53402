// Which requests may change the server: every upload, new folder, rename and trash must carry a
// precondition, so that nothing another device did meanwhile is overwritten unseen.
#pragma once

#include <string_view>

#include "net/http.h"

namespace klq::testing {

// True when a POST to path carries the precondition its kind needs: an upload or a new folder
// names the node it replaces or asks for a fresh name; a rename or a trash names its node.
inline bool Guarded(std::string_view path, const net::Headers& h) {
  bool fresh = !h.Get("If-None-Match").empty(), node = !h.Get("X-KLQ-Node").empty();
  if (path == "/api/upload" || path == "/api/mkdir") return fresh || node;
  if (path == "/api/rename" || path == "/api/trash") return node;
  return true;
}

}  // namespace klq::testing
