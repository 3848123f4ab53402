// Where the token of the signed-in device is kept when the user's session has a keyring: the
// Secret Service on the session bus (GNOME Keyring, KWallet and others speak it), through
// libsecret. Without one the token stays in the account file, readable by its owner only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace klq::linux {

using base::Error;
using base::Result;

class Keyring {
 public:
  virtual ~Keyring() = default;
  // Keeps token as the secret of the account file `account`, in place of any it had. An error
  // when no keyring answers.
  virtual Error store(const std::string& account, const std::string& label, const std::string& token) = 0;
  // The token kept for account; ErrNotFound when the keyring has none.
  virtual Result<std::string> lookup(const std::string& account) = 0;
  // Forgets the token kept for account; none kept is no error.
  virtual Error clear(const std::string& account) = 0;
};

// The Secret Service of the session bus. A session without a bus, a bus without the service, or
// a service that gives no answer within timeout is a keyring that does not answer: every call
// fails then, at once or after timeout. Without libsecret at build time it never answers.
std::unique_ptr<Keyring> secretService(std::chrono::milliseconds timeout);
// A keyring that never answers: the token stays in the file.
std::unique_ptr<Keyring> noKeyring();

}  // namespace klq::linux
