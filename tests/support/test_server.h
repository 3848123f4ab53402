// klq-server in the test process, the peer of the engine's and the provider's integration tests:
// a fresh temporary folder, the users ann and bob, and a device token of ann's.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "server/server.h"

namespace klq::testing {

// Makes dir (prefix and a random part, under the temporary folder) with the server's data in
// dir/"server", starts the server and signs ann's device in. Use with ASSERT_NO_FATAL_FAILURE.
inline void StartTestServer(const std::string& prefix, std::filesystem::path& dir,
                            std::unique_ptr<server::Server>& srv, std::string& token) {
  std::random_device rd;
  dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir / "server");
  server::Options o;
  o.data = (dir / "server").string();
  o.password_iterations = 1000;
  auto s = server::Server::Start(o);
  ASSERT_TRUE(s) << s.error().Message();
  srv = std::move(*s);
  ASSERT_FALSE(srv->AddUser("ann", "pw"));
  ASSERT_FALSE(srv->AddUser("bob", "pw"));
  auto t = srv->Token("ann");
  ASSERT_TRUE(t) << t.error().Message();
  token = *t;
}

}  // namespace klq::testing
