// The server's state and rules: users, devices and tokens, sections, the file tree with its change
// feed, preconditions, uploads, sign-in codes. Metadata lives in SQLite, contents in the blob store;
// every change is one transaction. HTTP-free: the routes in server.cpp and signin.cpp translate.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "server/blobs.h"
#include "server/db.h"

namespace klq::server {

using Json = nlohmann::json;

// An answer other than success, with its status and JSON body ({"error": ...} or the 412 form).
class ApiError : public base::ErrorValue {
 public:
  ApiError(int status, Json body) : status(status), body(std::move(body)) {}
  std::string Message() const override;
  int status;
  Json body;
};

base::Error Fail(int status, std::string text, bool reset = false);
const ApiError* AsApi(const base::Error& err);

struct Node {
  std::string id, parent, name;
  bool dir = false;
  int64_t size = 0, mtime = 0;
  std::string hash;
  bool gone = false, locked = false;
  int64_t seq = 0, owner = 0;
};

struct User {
  int64_t id = 0;
  std::string login;
  std::optional<int64_t> quota;
  std::string top;
};

struct Device {
  std::string id;
  int64_t user = 0;
  std::string login, name, os;
  bool gone = false, wipe = false;
  std::string why;
};

// One section as a user sees it.
struct Root {
  int64_t id = 0;
  int64_t user = 0;
  std::string key, section, kind, ref, top, perm;
  bool shownode = true, offline = false, feed = true;
  int64_t owner = 0;
  bool Writable() const { return perm == "write"; }
};

// Query keys that address a section.
struct Addr {
  std::string share, link, disk;
};

// Preconditions of a changing request.
struct Expect {
  bool fresh = false;   // If-None-Match: *
  std::string node;     // X-KLQ-Node
  std::string hash;     // If-Match, quotes removed
};

struct WebSession {
  std::optional<int64_t> user;
  std::string login;
  std::string csrf;
};

struct UploadSession {
  int64_t root = 0;
  std::string path;
  int64_t total = 0, offset = 0;
  std::string file;    // where the received bytes are kept
  std::string hstate;  // the SHA-256 state after those bytes (Sha256::State)
};

// The largest file the server takes (1 PiB): sizes, offsets and totals from requests are checked
// against it, so that sums of a few of them cannot overflow.
constexpr int64_t kMaxFileSize = int64_t(1) << 50;

class Core {
 public:
  using Clock = std::function<int64_t()>;  // Unix seconds
  // iterations: PBKDF2 work for new passwords (0: the default, which is slow on purpose).
  // Opens the data folder for any use; administrative commands stop here, beside a running
  // server (SQLite's locking keeps the two apart).
  static base::Result<std::unique_ptr<Core>> Open(const std::string& dir, Clock clock = {}, int iterations = 0);
  ~Core();
  // Makes this process the one that serves the folder: takes an exclusive lock on it (an error
  // while another process holds it) and only then removes what earlier runs left behind (temporary
  // files, stale upload sessions, blobs no item names). Never run beside a serving process: its
  // uploads in flight hold blobs and files that no row names yet.
  base::Error Serve();

  Blobs& blobs() { return *blobs_; }
  // The most changes one feed page holds, whatever limit was asked for.
  void SetMaxPage(int n) { max_page_ = n > 0 ? n : 1; }
  // Where new node and device ids come from; random ones when empty. Tests that replay a run
  // exactly give a generator of their own.
  void SetIds(std::function<std::string()> ids) { ids_ = std::move(ids); }
  int64_t Now() const { return clock_(); }

  // Accounts and devices.
  base::Result<User> AddUser(const std::string& login, const std::string& password);
  // Repeated failures for a login or from an address (host without port) make the next attempt
  // wait, longer each time up to a quarter of an hour: 429 until then, without checking. A success
  // clears the login's count only; a count is forgotten after a day without failures.
  base::Result<User> CheckPassword(const std::string& login, const std::string& password,
                                   const std::string& address = "");
  base::Result<User> UserByLogin(const std::string& login);
  base::Result<std::pair<Device, std::string>> NewDevice(int64_t user, const std::string& name, const std::string& os);
  // 401 for an unknown token; a disconnected device comes back with gone set.
  base::Result<Device> DeviceByToken(const std::string& token);
  base::Error DeleteDevice(const std::string& id);
  base::Error Disconnect(const std::string& device, bool wipe, const std::string& why);
  base::Result<std::vector<Device>> Devices(const std::string& login);

  // Sign-in.
  base::Result<std::string> IssueCode(int64_t user, const std::string& challenge, const std::string& name,
                                      const std::string& os);
  base::Result<std::pair<std::string, std::string>> Exchange(const std::string& code, const std::string& verifier);
  // A new anonymous session: (session id, csrf).
  base::Result<std::pair<std::string, std::string>> NewWebSession(std::optional<int64_t> user);
  std::optional<WebSession> FindWebSession(const std::string& sid);
  base::Error DropWebSession(const std::string& sid);

  // Sections and files.
  base::Result<Json> Roots(int64_t user);
  base::Result<Root> Resolve(int64_t user, const Addr& addr);
  base::Result<Json> Changes(const Root& root, const std::string& cursor, int64_t limit);
  base::Result<Json> List(const Root& root, const std::string& path);
  base::Result<Node> Mkdir(const Root& root, const std::string& path, const Expect& expect);
  base::Result<Node> Rename(const Root& root, const std::string& from, const std::string& to, const std::string& node);
  base::Result<Node> Trash(const Root& root, const std::string& path, const Expect& expect);
  base::Result<Node> FileAt(const Root& root, const std::string& path);
  // Checks what a commit of `size` bytes at path would check, before the bytes arrive; without
  // preconditions, only what the section and the account allow. room: the most bytes the file
  // could have within the owner's quota.
  base::Error CheckUpload(const Root& root, const std::string& path, const Expect& expect, int64_t size,
                          bool preconditions = true, int64_t* room = nullptr);
  base::Result<Node> CommitUpload(const Root& root, const std::string& path, const Expect& expect,
                                  const std::string& hash, int64_t size);
  base::Result<Json> Me(int64_t user);
  Json ChangeJson(const Root& root, const Node& n) const;

  // Upload sessions, keyed by device and identifier.
  std::optional<UploadSession> FindUpload(const std::string& device, const std::string& id);
  // first: the session's first row, flushed. A later one is not: after a crash it may lag the
  // session's file, and the next start goes by the file.
  base::Error SaveUpload(const std::string& device, const std::string& id, const UploadSession& s, bool first);
  base::Error DropUpload(const std::string& device, const std::string& id);
  std::string UploadFile(const std::string& device, const std::string& id) const;

  // A blob between its arrival in the store and the commit that names it is held, so that no
  // collection removes it. Release removes it when no item names it and nothing else holds it.
  void HoldBlob(const std::string& hash);
  void ReleaseBlob(const std::string& hash);

  // Writes a consistent copy of the data folder to dest, beside a running server: klq.db through
  // SQLite's online backup, then every blob the copy names that dest lacks (so that a second
  // backup into the same folder copies only what is new). dest is a data folder itself: restoring
  // is serving from it; devices' feed cursors expire there. An error when a named blob went
  // meanwhile (run it again).
  base::Error Backup(const std::string& dest);

  // Control operations for tests and administrators.
  base::Result<std::string> AddRoot(const std::string& owner, const std::string& path, const std::string& to,
                                    const std::string& section, const std::string& kind, const std::string& perm,
                                    bool shownode);
  base::Result<Root> RootByKey(const std::string& login, const std::string& key);
  base::Error SetOffline(const std::string& login, const std::string& key, bool offline);
  base::Error SetPerm(const std::string& login, const std::string& key, const std::string& perm);
  base::Error SetQuota(const std::string& login, std::optional<int64_t> quota);
  base::Error SetLock(const std::string& login, const std::string& path, bool locked);
  base::Error ExpireCursors();
  base::Result<Root> Mine(const std::string& login);

 private:
  Core() = default;
  base::Error Migrate() KLQ_REQUIRES(mu_);
  // Feed position and epoch from the database; Fresh reloads them inside a write transaction
  // when another connection has committed since.
  base::Error Load() KLQ_REQUIRES(mu_);
  void Fresh() KLQ_REQUIRES(mu_);
  void DropStaleUploads();
  base::Error CatchUpUploads();
  // Removes blobs no item names and session files no session owns.
  void CollectBlobs();
  base::Result<User> VerifyPassword(const std::string& login, const std::string& password);
  int64_t NextSeq() KLQ_REQUIRES(mu_) { return ++seq_; }

  // The following run with mu_ held.
  std::optional<Node> NodeById(const std::string& id) KLQ_REQUIRES(mu_);
  std::optional<Node> Child(const std::string& parent, const std::string& name) KLQ_REQUIRES(mu_);
  base::Result<Node> Walk(const Root& root, const std::vector<std::string>& names) KLQ_REQUIRES(mu_);
  base::Result<Root> RootRow(int64_t id) KLQ_REQUIRES(mu_);
  std::optional<User> UserRow(int64_t id) KLQ_REQUIRES(mu_);
  base::Result<Node> Insert(const Root& root, const Node& parent, const std::string& name, bool dir, int64_t size,
                            const std::string& hash) KLQ_REQUIRES(mu_);
  base::Error Touch(const std::string& id) KLQ_REQUIRES(mu_);
  base::Error TouchTree(const std::string& id, bool moved, bool gone, const std::string& origin) KLQ_REQUIRES(mu_);
  // Whether the node moved out of the subtree at top after seq `from`.
  bool LeftSince(const std::string& id, int64_t from, const std::string& top,
                 std::unordered_map<std::string, bool>& memo) KLQ_REQUIRES(mu_);
  bool Within(const std::string& id, const std::string& top, std::unordered_map<std::string, bool>& memo)
      KLQ_REQUIRES(mu_);
  int64_t Used(int64_t owner) KLQ_REQUIRES(mu_);
  std::string Rev(const Root& root) KLQ_REQUIRES(mu_);
  base::Error CheckWrite(const Root& root) KLQ_REQUIRES(mu_);

  base::Mutex mu_;
  std::map<std::string, int> held_ KLQ_GUARDED_BY(mu_);  // blobs held

  struct Attempts {
    int failed = 0;
    int64_t until = 0;  // no attempt is heard before (Unix seconds)
    int64_t last = 0;   // the latest failure
  };
  base::Mutex attempts_mu_;
  std::map<std::string, Attempts> attempts_ KLQ_GUARDED_BY(attempts_mu_);

  std::unique_ptr<Db> db_ KLQ_PT_GUARDED_BY(mu_);
  std::unique_ptr<Blobs> blobs_;
  std::string dir_;
  Clock clock_;
  std::function<std::string()> ids_;
  std::string NewId() const;
  int64_t seq_ KLQ_GUARDED_BY(mu_) = 0;
  int64_t version_ = 0;  // PRAGMA data_version when seq_ was loaded
  int64_t epoch_ = 0;
  int iterations_ = 0;
  int max_page_ = 5000;
  int serving_ = -1;  // the locked data folder, once Serve succeeded
};

// Splits a server path into names; "" gives none. Errors (400) for empty names, "." and "..",
// NUL, overlong names and text that is not UTF-8.
base::Result<std::vector<std::string>> SplitPath(const std::string& path);

}  // namespace klq::server
