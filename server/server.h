// klq-server as a library: a test starts it in its own process on port 0, drives it through the
// client protocol and changes its world through the control operations below.
//
// The same operations over HTTP, for loopback callers with "Authorization: Bearer <admin token>":
// POST /admin/<op> with a JSON object, answered with a JSON object (errors as {"error": ...}).
//   users {login, password, quota?}        token {login, name, os} -> {token, device}
//   devices {login} -> {devices: [...]}    disconnect {device, wipe, why}
//   share {owner, path, to, perm} -> {key}
//   offer {owner, path, to, kind: share|link|disk, perm, node: bool} -> {key}
//   put {login, path, text}   mkdir {login, path}   move {login, from, to}   remove {login, path}
//   offline {login, key, offline}   quota {login, quota|null}   lock {login, path, locked}
//   expire {}   fault {path, method, count, status, delay_ms, close_after, ignore_range}
//   faults/clear {}
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace klq::net {
class Server;
}

namespace klq::server {

class Core;

struct Options {
  std::string data;                   // data folder: klq.db, blobs/, uploads/, tmp/
  std::string listen = "127.0.0.1:0";
  std::string admin_token;            // empty: no control API over HTTP
  std::function<int64_t()> clock;     // Unix seconds; the system clock when empty
  int password_iterations = 0;        // PBKDF2 work for new passwords; 0: the slow default
  int max_page = 5000;                // most changes in one feed page, whatever the limit asked
  std::function<std::string()> ids;   // new node and device ids; random ones when empty
  // Peers (addresses as "203.0.113.7" or "::1") that are reverse proxies: for their requests the
  // client is the last address of X-Forwarded-For that is not such a peer. For everyone else the
  // header is ignored. The client address keys the password throttle, limits the admin API to
  // loopback callers and goes into the access log.
  std::vector<std::string> trusted_proxies;
  // One line per request (client, method, path without query, status, body bytes, milliseconds,
  // e.g. "203.0.113.7 \"GET /api/download\" 200 1048576 12ms"); no log when empty.
  std::function<void(std::string_view)> access_log;
};

// A fault injected into the requests whose path starts with `path` (and whose method is `method`
// when given). Each matching request uses up one of `count`.
struct Fault {
  std::string path;
  std::string method;
  int count = 1;
  int status = 0;              // answer with this status and an error body instead
  int delay_ms = 0;            // wait this long before handling
  int64_t close_after = -1;    // cut the connection after this many body bytes (download: sent,
                               // upload: received)
  bool ignore_range = false;   // a download answers 200 with the whole file
  // In the test process only: runs before handling, with the request's context; a test holds the
  // request here until it lets it go.
  std::function<void(const base::Context&)> hold;
};

struct DeviceInfo {
  std::string id, login, name, os;
  bool gone = false, wipe = false;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();

  uint16_t Port() const;
  std::string Base() const;  // "http://127.0.0.1:port"
  // Lets requests in progress finish for a moment, then closes.
  base::Error Stop();

  // Accounts and devices.
  base::Error AddUser(const std::string& login, const std::string& password);
  // A new device token, as `klq-server token` prints it.
  base::Result<std::string> Token(const std::string& login, const std::string& name = "test",
                                  const std::string& os = "test");
  base::Result<std::vector<DeviceInfo>> Devices(const std::string& login);
  base::Error Disconnect(const std::string& device_id, bool wipe, const std::string& why);

  // Sections: a folder of owner's shared with `to` (section "shares", feed), or an item made
  // available to `to` (section "inbox", on demand) addressed by kind "share", "link" or "disk",
  // with or without its node. Paths are in owner's own files. Returns the root key.
  base::Result<std::string> Share(const std::string& owner, const std::string& path, const std::string& to,
                                  const std::string& perm);
  base::Result<std::string> Offer(const std::string& owner, const std::string& path, const std::string& to,
                                  const std::string& kind, const std::string& perm, bool with_node);
  base::Error SetOffline(const std::string& login, const std::string& root_key, bool offline);
  // Changes login's permission on a shared or offered root: "read" or "write".
  base::Error SetPerm(const std::string& login, const std::string& root_key, const std::string& perm);
  base::Error SetQuota(const std::string& login, std::optional<int64_t> quota);
  base::Error Lock(const std::string& login, const std::string& path, bool locked);
  base::Error ExpireCursors();

  // Changes in login's own files as another device would make them. Missing folders on the way
  // are created.
  base::Error Put(const std::string& login, const std::string& path, const std::string& content);
  base::Error Mkdir(const std::string& login, const std::string& path);
  base::Error Move(const std::string& login, const std::string& from, const std::string& to);
  base::Error Remove(const std::string& login, const std::string& path);

  void Inject(Fault fault);
  void ClearFaults();
  // Requests received for method and path since the start.
  int64_t Hits(const std::string& method, const std::string& path) const;
  // Upload sessions a chunk is being received for at this moment.
  size_t BusyUploads() const;

  Core& core();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace klq::server
