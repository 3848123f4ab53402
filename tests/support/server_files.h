// What klq-server in the test holds in a user's own files, read straight from its store: the
// picture a test compares with the folder on the simulated volume.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "server/core.h"
#include "server/server.h"

namespace klq::testing {

// Path ("/"-separated) -> content; folders end with "/" and have no content. Missing items and
// failures show as an entry "!error" with the message.
inline std::map<std::string, std::string> ServerFiles(server::Server& srv, const std::string& login) {
  std::map<std::string, std::string> out;
  server::Core& core = srv.core();
  auto root = core.Mine(login);
  if (!root) return {{"!error", root.error().Message()}};
  auto walk = [&](auto& self, const std::string& dir) -> void {
    auto listed = core.List(*root, dir);
    if (!listed) {
      out["!error"] = listed.error().Message();
      return;
    }
    for (const auto& e : (*listed)["entries"]) {
      const std::string path = dir.empty() ? e["name"].get<std::string>() : dir + "/" + e["name"].get<std::string>();
      if (e["dir"].get<bool>()) {
        out[path + "/"] = "";
        self(self, path);
        continue;
      }
      std::ifstream f(core.blobs().PathOf(e["hash"].get<std::string>()), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      out[path] = ss.str();
    }
  };
  walk(walk, "");
  return out;
}

}  // namespace klq::testing
