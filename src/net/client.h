// The HTTP client seam. Backends: curl (Linux), WinHTTP (Windows).
//
//   auto client = net::NewClient();
//   net::Request req{.method = "GET", .url = "https://host/api/roots",
//                    .headers = {{"User-Agent", "klq-client"}}};
//   auto resp = client->Send(ctx, std::move(req));
//   if (!resp) return Fail(resp.error());
//   auto text = net::ReadAll(*resp->body, 65536);
//
// One Client serves concurrent requests from any thread and keeps one connection pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace klq::net {

struct Request {
  std::string method = "GET";
  std::string url{};  // absolute: http:// or https://
  // Sent exactly in this order. Nothing is added but what HTTP/1.1 needs (Host, Content-Length,
  // and Connection where the platform insists); no Accept, Expect, User-Agent or Content-Type
  // unless given here.
  Headers headers{};
  // Sent with Content-Length when not empty, or when the method is POST, PUT or PATCH.
  std::string body{};
  // When set, the body is taken from here as it goes out instead (body is not sent): exactly
  // source_length bytes, with Content-Length. Called on the thread that drives the request (in Send,
  // and in reads of the response's body while the request is still being sent); it fills the
  // buffer's start and returns how many bytes it gave, at least one. An error ends the request:
  // Send, or the body's read, fails with an error wrapping it.
  std::function<base::Result<size_t>(std::span<char>)> source{};
  int64_t source_length = 0;
  // Overrides the client's response-header time limit for this request.
  std::optional<std::chrono::milliseconds> header_timeout{};
};

struct Response {
  int status = 0;
  Headers headers{};
  // Never null in a returned response. Streams the body as it arrives; the caller reads and
  // closes it (destroying it closes it). Reads fail with the context's error once the request's
  // context ends, and with an error when the connection ends before the body is complete
  // (on Windows this is known only for bodies with Content-Length, not for chunked ones).
  std::unique_ptr<Body> body{};
};

struct ClientOptions {
  // The server must start its answer within this time after the request has been sent. (WinHTTP
  // also ends a body read that gets no byte for this long.)
  std::chrono::milliseconds header_timeout = std::chrono::seconds(180);
  // Idle kept-alive connections kept for reuse per host. (The curl backend keeps this many in all;
  // WinHTTP manages its own pool.)
  int max_idle_per_host = 8;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request and returns when the response headers have arrived. Redirects are never
  // followed: a 3xx comes back as it is. Errors: transport failures (message says what failed),
  // the header time limit ("... timed out"), or, when ctx ends, an error for which
  // Is(err, ctx.Err()) holds. Cancelling ctx aborts the request at once, also while the body
  // is being read.
  virtual base::Result<Response> Send(const base::Context& ctx, Request req) = 0;
};

// The platform's backend.
std::shared_ptr<Client> NewClient(ClientOptions options = {});

}  // namespace klq::net
