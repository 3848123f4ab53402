// A KL&Q server as a hostile one may behave, for the clients' tests. By default it answers as a
// compatible server would, from a small world: ann's own files ("mine", a change feed) and one
// on-demand section ("lz" in "inbox"), their contents downloadable by range, uploads taken and
// counted. A test replaces any answer by a script of its own: too large, endless, malformed,
// stalled.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/server.h"

namespace klq::testing {

class HostileServer {
 public:
  HostileServer();
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::string Base() const;  // "http://127.0.0.1:port"

  // A file of the world: in "mine" (feed) or "lz" (on demand), at a "/"-separated path whose
  // folders are made on the way. Names may be anything the server likes.
  void Put(const std::string& root, const std::string& path, const std::string& content, int64_t mtime = 1700000000);
  // The login /api/device names.
  void SetLogin(std::string login);

  // Answers requests for path (any method) with h instead of the world's answer.
  void On(const std::string& path, net::Handler h);
  // Requests received for path since the start.
  int64_t Hits(const std::string& path) const;

  // --- scripts ---
  // A 200 whose body is head followed by repeat again and again until the client stops reading.
  static void Endless(net::ResponseWriter& w, std::string_view head, std::string_view repeat);
  // A 200 whose body is exactly n bytes: head, then repeat over and over, cut at n.
  static void Sized(net::ResponseWriter& w, int64_t n, std::string_view head, std::string_view repeat);
  // Sends the head of a 206 for the range asked and then nothing, until Release is called or the
  // server stops (a client that gives up is not noticed: nothing is written to it).
  void Stall(net::ServerRequest& r, net::ResponseWriter& w);
  void Release();
  // Requests waiting in Stall right now.
  int Stalled() const;

  struct world;

 private:
  void serve(net::ServerRequest& r, net::ResponseWriter& w);

  std::unique_ptr<net::Server> srv_;
  std::unique_ptr<world> w_;
  mutable std::mutex mu_;
  std::map<std::string, net::Handler> on_;
  std::map<std::string, int64_t> hits_;
  std::string login_ = "ann";
  std::atomic<bool> released_{false};
  std::atomic<int> stalled_{0};
};

}  // namespace klq::testing
