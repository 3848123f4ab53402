// A small HTTP/1.1 server: the client's loopback sign-in pages, the reference server and every
// test server run on it.
//
//   auto srv = net::Server::Listen("127.0.0.1:0");
//   if (!srv) return Fail(srv.error());
//   (*srv)->Handle("GET", "/hello", [](net::ServerRequest& r, net::ResponseWriter& w) {
//     w.headers.Set("Content-Type", "text/plain");
//     w.Reply(200, "hello " + r.query.Get("name"));
//   });
//   (*srv)->Start();
//   ... (*srv)->Port() ...
//   (*srv)->Stop(std::chrono::seconds(3));
//
// Connections are served with asynchronous I/O on a few threads of the server's own: waiting for a
// request, reading its head and draining what a handler left of a body hold no thread. A request
// whose head is complete goes to a handler on a pool of worker threads, so a handler may block:
// read a large upload piece by piece, write a large file in pieces, or wait. Its reads and writes
// are carried out by the connection's I/O thread while the handler waits for them. Handlers that
// wait must also end when req.ctx ends (a hard close of the server).
//
// Careless and hostile clients are bounded: the whole head must arrive within a deadline, a body
// must keep a minimum rate, a response must keep being taken, and the connections open at once
// and those idle between requests are limited (the oldest idle ones go first).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "net/url.h"

namespace klq::net {

class ServerRequest {
 public:
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // as sent, e.g. "/api/list?path=a%20b"
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // the target's query, without '?'
  Values query;           // raw_query parsed
  Headers headers;
  std::string remote;  // the peer's address, "127.0.0.1:51234"
  // The declared body length; nullopt when the body is chunked (or the request has none: 0).
  std::optional<uint64_t> content_length;
  // Ends when the server closes the connection hard (Stop after its grace, Close). A client that
  // goes away is noticed at the next read or write, not through ctx.
  base::Context ctx;
  // The request body, streamed from the connection; never null. Reads fail when the peer stops
  // sending (time limit) or the connection closes early.
  Body* body = nullptr;

  // The whole body; an error when it is longer than limit.
  base::Result<std::string> ReadBody(size_t limit = 16 << 20);
  // The form values of an application/x-www-form-urlencoded body (the query's values are not
  // included); an empty set for another content type.
  base::Result<Values> Form(size_t limit = 1 << 20);
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Headers of the response; change them before WriteHeader. Content-Length and
  // Transfer-Encoding are set by WriteHeader.
  Headers headers;

  // Sends the status line and headers. content_length >= 0: exactly that many bytes follow
  // (fewer ends the connection, so the client sees the body cut short); -1: a chunked body.
  // Responses to HEAD, 1xx, 204 and 304 carry no body.
  virtual base::Error WriteHeader(int status, int64_t content_length = -1) = 0;
  // Sends body bytes as they are given (one write per call: give large pieces). Before
  // WriteHeader, starts a chunked 200. An error once the connection is gone.
  virtual base::Error Write(std::string_view data) = 0;
  // Status, Content-Length and the whole body in one go.
  base::Error Reply(int status, std::string_view body);
  // Sends length bytes of the open file fd from offset as body bytes (with sendfile where the
  // system has it, else read and written in pieces). An error when the file ends early or the
  // connection is gone.
  virtual base::Error WriteFile(int fd, uint64_t offset, uint64_t length);
  // Closes the connection at once, wherever the response stands (tests use it to cut a body).
  virtual void Abort() = 0;
  virtual bool HeaderSent() const = 0;
};

using Handler = std::function<void(ServerRequest&, ResponseWriter&)>;

struct ServerOptions {
  // The request head (line and headers) must arrive within this time from the connection's start
  // or the end of the previous response; this also bounds an idle kept-alive connection.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // Each read of the request body and each write of the response must progress within this time.
  std::chrono::milliseconds io_timeout = std::chrono::seconds(120);
  // A body must arrive at this rate at least (bytes a second, counted over the time the handler
  // waits for it), once body_grace has passed; a slower client is cut off. 0: no minimum.
  uint64_t min_body_rate = 8 << 10;
  std::chrono::milliseconds body_grace = std::chrono::seconds(10);
  // Requests whose head is larger get 431 and the connection is closed.
  size_t max_header_bytes = 64 << 10;
  // The next three are upper bounds: Listen raises the process's soft descriptor limit to the hard
  // one and lowers them to fit it (connections to half the descriptors, handlers to a quarter,
  // idle connections to half the connections). When accept still runs out of descriptors, the
  // oldest idle connection is closed to take the new one.
  // Connections open at once. A new one beyond the limit closes the oldest idle connection, or is
  // closed itself when none is idle.
  int max_connections = 4096;
  // Connections waiting for a request head (kept alive or freshly opened); beyond this the oldest
  // is closed.
  int max_idle = 1024;
  // Handlers running at once (worker threads); further requests wait for a worker.
  int max_handlers = 512;
  // What a handler left unread of a body, up to this many bytes, is read and dropped within
  // drain_timeout after the response, so that a client still sending sees the answer (and the
  // connection can serve another request); a larger rest closes the connection at once.
  uint64_t drain_limit = 16 << 20;
  std::chrono::milliseconds drain_timeout = std::chrono::seconds(10);
};

class Server {
 public:
  // Binds and listens on "host:port" (IPv4 "127.0.0.1:0" picks a free port; "[::1]:0" for IPv6).
  // Nothing is served before Start.
  static base::Result<std::unique_ptr<Server>> Listen(std::string_view address, ServerOptions options = {});
  ~Server();  // closes hard

  // Routes; add them before Start. method "" takes any method; a path that has routes but none for
  // the request's method gets 405. Exact paths win over prefixes, longer prefixes over shorter.
  void Handle(std::string method, std::string path, Handler h);
  void HandlePrefix(std::string method, std::string prefix, Handler h);
  // For requests no route takes; the default answers 404.
  void Fallback(Handler h);

  // Starts accepting on the server's own threads.
  void Start();

  uint16_t Port() const;
  // "host:port" as bound, e.g. "127.0.0.1:40123".
  std::string Address() const;
  // Connections accepted so far.
  uint64_t Connections() const;

  // Stops accepting and closes idle connections, lets requests in progress finish within grace,
  // then closes what remains hard (an error says so). Returns once every worker has ended, so it
  // must not be called from a handler.
  base::Error Stop(std::chrono::milliseconds grace);
  // Stop with no grace.
  void Close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace klq::net
