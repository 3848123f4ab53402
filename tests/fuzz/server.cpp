// klq-server's request handlers: a server in this process over a temporary data folder, with two
// accounts, files, a shared folder and an offered file, takes fuzzed requests (method, path,
// query, token, headers, body) on loopback. Whatever it is sent, it answers or closes in time and
// goes on serving.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "server/server.h"
#include "tests/fuzz/input.h"
#include "tests/fuzz/wire.h"

namespace {

using namespace klq;
using namespace std::chrono_literals;

void must(const base::Error& err) {
  if (!err) return;
  std::fprintf(stderr, "server fuzz setup: %s\n", err.Message().c_str());
  std::abort();
}

template <class T>
T must(base::Result<T> r) {
  if (!r) must(r.error());
  return std::move(*r);
}

// The server and what it holds, made once per process; the data folder goes with the process.
struct World {
  std::string dir;
  std::unique_ptr<server::Server> srv;
  std::string alice, bob, share, offer;

  World() {
    dir = (std::filesystem::temp_directory_path() / "klq-fuzz-server-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    server::Options o;
    o.data = dir;
    o.password_iterations = 1;
    o.max_page = 3;
    srv = must(server::Server::Start(o));
    must(srv->AddUser("alice", "pw-alice"));
    must(srv->AddUser("bob", "pw-bob"));
    must(srv->Put("alice", "docs/a.txt", "hello"));
    must(srv->Put("alice", "docs/sub/b.bin", std::string(300, 'b')));
    must(srv->Put("alice", "top.txt", "top"));
    share = must(srv->Share("alice", "docs", "bob", "write"));
    offer = must(srv->Offer("alice", "top.txt", "bob", "link", "read", true));
    alice = must(srv->Token("alice"));
    bob = must(srv->Token("bob"));
  }
  ~World() {
    srv.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World& world() {
  static World w;
  return w;
}

// "$S" and "$L" stand for the shared folder's and the offered file's keys.
std::string keys(std::string s, const World& w) {
  for (size_t at; (at = s.find("$S")) != std::string::npos;) s.replace(at, 2, w.share);
  for (size_t at; (at = s.find("$L")) != std::string::npos;) s.replace(at, 2, w.offer);
  return s;
}

constexpr const char* kMethods[] = {"GET", "POST", "DELETE", "PUT", "HEAD", "OPTIONS"};
constexpr const char* kPaths[] = {"/api/device",      "/api/devices/token", "/api/sync/roots", "/api/sync/changes",
                                  "/api/files",       "/api/mkdir",         "/api/rename",     "/api/trash",
                                  "/api/me",          "/api/download",      "/api/upload",     "/api/nothing",
                                  "/admin/users",     "/",                  "/favicon.ico"};

// A request: method, path and token choices (each a byte; past the list, a line of its own),
// then the query line, "H name: value" header lines and the body line.
std::string request(fuzz::Input& in, const World& w) {
  uint8_t m = in.byte(), p = in.byte(), t = in.byte();
  std::string method = m < std::size(kMethods) ? kMethods[m] : in.line();
  std::string path = p < std::size(kPaths) ? kPaths[p] : in.line();
  std::string auth;
  switch (t % 5) {
    case 1: auth = "Bearer " + w.alice; break;
    case 2: auth = "Bearer " + w.bob; break;
    case 3: auth = "Bearer nonsense"; break;
    case 4: auth = in.line(); break;
  }
  std::string query = keys(in.line(), w);
  std::string out = method + " " + path + (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  out += "Connection: close\r\n";
  if (!auth.empty()) out += "Authorization: " + auth + "\r\n";
  std::string line = in.line();
  while (line.starts_with("H ")) {
    out += keys(line.substr(2), w) + "\r\n";
    line = in.line();
  }
  std::string body = keys(line, w);
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  fuzz::Input in(data, size);
  for (int i = 0; i < 4 && !in.empty(); i++) {
    const std::string req = request(in, w);
    const std::string got = fuzz::Exchange(w.srv->Port(), req, 30s);
    // A handler answers what it is sent with a verdict of its own; 500 is an error it did not expect.
    if (got.starts_with("HTTP/1.1 500")) {
      std::fprintf(stderr, "server fuzz: 500 for\n%s\n=>\n%s\n", req.c_str(), got.substr(0, 1000).c_str());
      std::abort();
    }
  }
  return 0;
}
