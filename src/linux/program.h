// klq-sync's own pieces: where it keeps its files, the account of the signed-in device, the
// status that a running session leaves for `klq-sync status`, and the session loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "linux/keyring.h"
#include "linux/questions.h"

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
  std::string answer() const { return state + "/answer.json"; }  // left by `klq-sync answer`
  std::string lock() const { return state + "/lock"; }            // held by the session that runs
};
// From the environment as getenv gives it.
Places placesFrom(const std::function<std::string(const char*)>& env);
// The folder `run` mounts when none is given: ~/KL&Q.
std::string defaultFolder(const std::function<std::string(const char*)>& env);

// Writes text into file through a new file that only its owner may read (0600), then renamed over
// it: a reader finds the old text or the new, whole.
Error writePrivate(const std::string& file, const std::string& text);

// The signed-in device.
struct Account {
  std::string base;
  std::string token;
  std::string login;
};
// Writes the account into a file that only its owner may read (0600), replacing it whole. The
// token goes to the keyring when it answers, and the file then says so and holds none; otherwise
// the token is in the file. inKeyring, when given, tells which.
Error saveAccount(const std::string& file, const Account& a, Keyring& keys, bool* inKeyring = nullptr);
// The account of the file, its token from the keyring when the file says it is kept there.
Result<Account> loadAccount(const std::string& file, Keyring& keys);
// Removes the account: the keyring's token (when it answers) and the file.
void removeAccount(const std::string& file, Keyring& keys);

// What a running session shows, as the tray would.
struct Status {
  int64_t pid = 0;
  std::string folder;
  std::string line;                            // the status line, in the current language
  std::map<std::string, std::string> unsent;   // path -> why it is not sent
  std::optional<Question> question;            // waiting for the user's answer
  std::string answered;                        // the id of the question last answered
  int kept = 0;                                // files kept on this computer only
  std::vector<std::string> conflicts;          // conflict copies of the last passes
  std::vector<std::string> failed;             // what the last pass could not do, and why
};
std::string encodeStatus(const Status& s);
bool decodeStatus(const std::string& text, Status& s);
// The status that the session last wrote; false when there is none.
bool readStatus(const Places& places, Status& s);
// The lock of the state folder, held by the one session that runs over it: an flock, which goes
// with the process however it ends. The holder's pid is written in the file.
class SessionLock {
 public:
  // Takes the lock; when another process holds it, an error that names that process.
  static Result<std::unique_ptr<SessionLock>> Take(const Places& places);
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

 private:
  explicit SessionLock(int fd) : fd_(fd) {}
  int fd_;
};
// The pid of the process that holds the state folder's lock (1 when it has not written it yet), or
// 0 when no session runs.
int64_t runner(const Places& places);
inline bool running(const Places& places) { return runner(places) > 0; }
// The text `klq-sync status` prints; running: whether the session is alive.
std::string statusText(const Status& s, bool running);

// What `klq-sync answer yes|no` does: leaves the answer to the question that the running session's
// status shows, for the session to take. The question answered.
Result<Question> answerQuestion(const Places& places, bool yes);
// What `klq-sync send-kept` does: leaves the word to send the kept files for the running session.
Error sendKept(const Places& places);

// Makes the language of the environment current (LANGUAGE, LC_ALL, LC_MESSAGES, LANG); English
// when it has none of ours.
void useLanguage(const std::function<std::string(const char*)>& env);

struct SessionOptions {
  bool sendExisting = false;  // local files found at the first run are sent without asking
  // Told each question once when it opens, with how to answer it (a terminal's user).
  std::function<void(const std::string&)> say;
  // Told once the folder is mounted.
  std::function<void()> mounted;
  // Told every second while content goes up or down, with the transfer's line; "" once it is over.
  std::function<void(const std::string&)> progress;
  // Told of conflicts and of each question as it opens, as the tray's notifications tell them.
  std::function<void(const std::string&)> notify;
  // A pass at least this often, and after failed passes no less often than this.
  std::chrono::seconds passEvery{30};
};

// One session until ctx ends: the folder mounted at dir, passes when something changed and every
// half minute, the status written after every pass, the answers of `klq-sync answer` taken. The
// error that kept it from starting.
Error runSession(const base::Context& ctx, const Places& places, const Account& account, const std::string& dir,
                 const std::string& host, const SessionOptions& opts = {});

}  // namespace klq::linux
