// klq-sync's own pieces: where it keeps its files, the account of the signed-in device, the
// status that a running session leaves for `klq-sync status`, and the session loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace klq::linux {

using base::Error;
using base::Result;

// The program's folders: config holds the account, state the log, the engine's state, the
// placeholder store, the status and the cache folder.
struct Places {
  std::string config;  // $XDG_CONFIG_HOME/klq, or ~/.config/klq
  std::string state;   // $XDG_STATE_HOME/klq, or ~/.local/state/klq
  std::string account() const { return config + "/account.json"; }
  std::string log() const { return state + "/klq-sync.log"; }
  std::string engine() const { return state + "/state.json"; }
  std::string store() const { return state + "/places.db"; }
  std::string cache() const { return state + "/files"; }
  std::string status() const { return state + "/status.json"; }
};
// From the environment as getenv gives it.
Places placesFrom(const std::function<std::string(const char*)>& env);
// The folder `run` mounts when none is given: ~/KL&Q.
std::string defaultFolder(const std::function<std::string(const char*)>& env);

// The signed-in device.
struct Account {
  std::string base;
  std::string token;
  std::string login;
};
// Writes the account into a file that only its owner may read (0600), replacing it whole.
Error saveAccount(const std::string& file, const Account& a);
Result<Account> loadAccount(const std::string& file);

// What a running session shows, as the tray would.
struct Status {
  int64_t pid = 0;
  std::string folder;
  std::string line;                            // the status line, in the current language
  std::map<std::string, std::string> unsent;   // path -> why it is not sent
  std::vector<std::string> deletions;          // names of the deletions waiting for the user
  int deletedFiles = 0;                        // how many files they hold
  std::vector<std::string> conflicts;          // conflict copies of the last passes
};
std::string encodeStatus(const Status& s);
bool decodeStatus(const std::string& text, Status& s);
// The text `klq-sync status` prints; running: whether the session is alive.
std::string statusText(const Status& s, bool running);

// Makes the language of the environment current (LANGUAGE, LC_ALL, LC_MESSAGES, LANG); English
// when it has none of ours.
void useLanguage(const std::function<std::string(const char*)>& env);

// One session until ctx ends: the folder mounted at dir, passes when something changed and every
// half minute, the status written after every pass. The error that kept it from starting.
Error runSession(const base::Context& ctx, const Places& places, const Account& account, const std::string& dir,
                 const std::string& host);

}  // namespace klq::linux
