// The saved sign-in: config.json in the data folder, its token encrypted for the current user.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace klq::app {

struct config {
  std::string Base{};   // scheme://host[:port], as CleanBase gives it
  std::string Login{};  // the account name the server returned at sign-in
  std::string Token{};  // the protected token as standard Base64; only meaningful in the file
  std::string token{};  // the plain bearer token, in memory only; empty: not signed in
};

// Encrypts (decrypt false) or decrypts bytes for the current user.
using Protector = std::function<base::Result<std::string>(std::string_view data, bool decrypt)>;

// The file's bytes: "base", "login", "token", one per line indented by one space, no final newline.
std::string encodeConfig(const config& c);

// Protects the plain token into c.Token and writes the file through a ".new" sibling that then
// replaces it. Nothing is written when the token cannot be protected.
base::Error save(config& c, const std::string& path, const Protector& protect);

// The saved configuration. A missing or damaged file gives an empty one; a token that is no
// Base64 or cannot be decrypted leaves server and account known but the plain token empty (the
// latter logs "token: %v").
config loadConfig(const std::string& path, const Protector& protect);

}  // namespace klq::app
