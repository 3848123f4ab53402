// net::Server's request parsing: raw bytes to a server in this process on loopback, whose routes
// read the query, headers and body in each of the ways handlers do (whole, as a form, in part,
// not at all) and answer in each of the ways handlers answer (whole, chunked, aborted). Whatever
// arrives, the server answers or closes within its time limits and stays up for the next input.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/server.h"
#include "tests/fuzz/wire.h"

namespace {

using namespace klq;
using namespace std::chrono_literals;

net::Server* server() {
  static std::unique_ptr<net::Server> srv = [] {
    net::ServerOptions o;
    o.header_timeout = 1s;
    o.io_timeout = 1s;
    o.min_body_rate = 0;
    o.max_header_bytes = 8192;
    o.drain_limit = 4096;
    o.drain_timeout = 200ms;
    o.max_handlers = 8;
    auto s = net::Server::Listen("127.0.0.1:0", o);
    if (!s) std::abort();
    auto& r = **s;
    r.Handle("GET", "/echo", [](net::ServerRequest& q, net::ResponseWriter& w) {
      std::string out = q.method + " " + q.path + "?" + q.raw_query + "\n";
      for (auto& [k, v] : q.query.Pairs()) out += k + "=" + v + "\n";
      for (auto& h : q.headers) out += h.name + ": " + h.value + "\n";
      (void)w.Reply(200, out);
    });
    r.Handle("", "/body", [](net::ServerRequest& q, net::ResponseWriter& w) {
      auto b = q.ReadBody(1 << 16);
      (void)w.Reply(b ? 200 : 400, b ? *b : b.error().Message());
    });
    r.Handle("POST", "/form", [](net::ServerRequest& q, net::ResponseWriter& w) {
      auto f = q.Form(1 << 12);
      (void)w.Reply(f ? 200 : 400, f ? f->Encode() : f.error().Message());
    });
    r.HandlePrefix("", "/part/", [](net::ServerRequest& q, net::ResponseWriter& w) {
      char buf[7];
      (void)q.body->Read(buf);  // a little of the body; the server drains or drops the rest
      w.headers.Set("X-Length", q.content_length ? std::to_string(*q.content_length) : "chunked");
      (void)w.Reply(200, q.target);
    });
    r.HandlePrefix("", "/chunked/", [](net::ServerRequest& q, net::ResponseWriter& w) {
      for (int i = 0; i < 3; i++)
        if (w.Write(q.path)) return;
    });
    r.Handle("", "/short", [](net::ServerRequest&, net::ResponseWriter& w) {
      if (!w.WriteHeader(200, 100)) (void)w.Write("cut");
    });
    r.Handle("", "/abort", [](net::ServerRequest&, net::ResponseWriter& w) { w.Abort(); });
    r.Start();
    return std::move(*s);
  }();
  return srv.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t port = server()->Port();
  const std::string got = fuzz::Exchange(port, std::string_view(reinterpret_cast<const char*>(data), size), 20s);
  // What comes back is responses, or nothing.
  if (!got.empty() && !got.starts_with("HTTP/1.1 ")) {
    std::fprintf(stderr, "http_server fuzz: not a response: %.200s\n", got.c_str());
    std::abort();
  }
  return 0;
}
