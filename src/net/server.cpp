// net::Server over Boost.Beast. Every connection owns an io_context that only its worker thread
// runs: the worker starts one asynchronous operation (so that Beast's timeouts apply) and runs
// the context until it completes. Other threads reach a connection only by posting to its
// context (close it), which then runs on the worker at its next operation.
#include "net/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/format.h"

namespace klq::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

base::Result<std::string> ServerRequest::ReadBody(size_t limit) {
  auto data = ReadAll(*body, limit == SIZE_MAX ? limit : limit + 1);
  if (!data) return data;
  if (data->size() > limit) return Fail(Errorf("request body larger than %d bytes", limit));
  return data;
}

base::Result<Values> ServerRequest::Form(size_t limit) {
  std::string_view type = headers.Get("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  if (!EqualFold(type, "application/x-www-form-urlencoded")) return Values();
  auto data = ReadBody(limit);
  if (!data) return Fail(data.error());
  return ParseQuery(*data);
}

base::Error ResponseWriter::Reply(int status, std::string_view body) {
  if (Error err = WriteHeader(status, int64_t(body.size()))) return err;
  if (body.empty()) return {};
  return Write(body);
}

namespace {

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr char kTooLarge[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

Error NetError(std::string_view what, const error_code& ec) { return Errorf("%s: %s", what, ec.message()); }

std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

struct Route {
  std::string method;
  std::string path;
  Handler handler;
};

}  // namespace

// One accepted connection.
struct Conn {
  asio::io_context ioc{1};
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buf;
  std::string remote;
  base::Context ctx;
  base::CancelFunc cancel;
  bool idle = true;   // waiting for a request head; only the worker touches it
  bool closed = false;  // only the worker touches it
  std::atomic<bool> hard{false};

  Conn() { std::tie(ctx, cancel) = base::WithCancel(base::Context::Background()); }

  // Runs one asynchronous operation to its end on this thread.
  template <class Start>
  error_code Run(Start&& start, size_t* bytes = nullptr) {
    error_code result;
    bool done = false;
    size_t n = 0;
    start([&](error_code ec, size_t k) {
      result = ec;
      n = k;
      done = true;
    });
    ioc.restart();
    while (!done) {
      if (ioc.run_one() == 0) break;
    }
    if (bytes) *bytes = n;
    if (!done) return asio::error::operation_aborted;
    return result;
  }

  void Close() {
    if (closed) return;
    closed = true;
    error_code ec;
    if (stream) {
      stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      stream->socket().close(ec);
    }
  }
};

struct Server::Impl {
  ServerOptions opts;
  asio::io_context accept_ioc{1};
  tcp::acceptor acceptor{accept_ioc};
  tcp::endpoint bound;
  std::thread accept_thread;

  std::map<std::string, std::vector<Route>> exact;
  std::vector<Route> prefixes;  // longest first
  Handler fallback;

  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> accepted{0};
  bool started = false;
  bool stopped = false;
  std::mutex stop_mu;  // one Stop at a time

  // Connections and workers.
  std::mutex mu;
  std::condition_variable cv;       // workers wait for pending connections
  std::condition_variable done_cv;  // Stop waits for live connections to end
  std::set<std::shared_ptr<Conn>> live;
  std::deque<std::shared_ptr<Conn>> pending;
  std::vector<std::thread> workers;
  int idle_workers = 0;
  bool quit = false;

  void Accept();
  void Dispatch(std::shared_ptr<Conn> c);
  void Work();
  void Serve(Conn& c);
  bool ServeOne(Conn& c);
  const Handler* Find(const std::string& method, const std::string& path, bool* wrong_method) const;
};

namespace {

// The request body, read through the connection's parser.
class RequestBody final : public Body {
 public:
  RequestBody(Conn& c, bhttp::request_parser<bhttp::buffer_body>& p, const ServerOptions& o, bool expect_continue)
      : c_(c), p_(p), o_(o), expect_continue_(expect_continue) {}

  Result<size_t> Read(std::span<char> out) override {
    if (failed_) return Fail(failed_);
    if (closed_) return Fail(Errorf("request body: read after close"));
    if (p_.is_done() || out.empty()) return size_t(0);
    if (c_.ctx.Done()) return Fail(Errorf("request body: %w", c_.ctx.Err()));
    if (expect_continue_) {
      expect_continue_ = false;
      c_.stream->expires_after(o_.io_timeout);
      error_code ec = c_.Run([&](auto h) { asio::async_write(*c_.stream, asio::buffer(kContinue, sizeof kContinue - 1), h); });
      if (ec) return Fail(failed_ = NetError("request body", ec));
    }
    for (;;) {
      auto& b = p_.get().body();
      b.data = out.data();
      b.size = out.size();
      b.more = true;
      c_.stream->expires_after(o_.io_timeout);
      error_code ec = c_.Run([&](auto h) { bhttp::async_read_some(*c_.stream, c_.buf, p_, h); });
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (c_.ctx.Done()) return Fail(failed_ = Errorf("request body: %w", c_.ctx.Err()));
        return Fail(failed_ = NetError("request body", ec));
      }
      const size_t n = out.size() - p_.get().body().size;
      if (n > 0 || p_.is_done()) return n;
    }
  }

  void Close() override { closed_ = true; }

  bool Finished() const { return p_.is_done(); }
  bool Failed() const { return bool(failed_); }

 private:
  Conn& c_;
  bhttp::request_parser<bhttp::buffer_body>& p_;
  const ServerOptions& o_;
  bool expect_continue_;
  bool closed_ = false;
  Error failed_;
};

class Writer final : public ResponseWriter {
 public:
  Writer(Conn& c, const ServerOptions& o, bool head, bool keep_alive)
      : c_(c), o_(o), head_(head), keep_alive_(keep_alive) {}

  Error WriteHeader(int status, int64_t length) override {
    if (sent_) return Errorf("response: header already sent");
    if (c_.closed) return Errorf("response: connection closed");
    sent_ = true;
    const bool bodyless = head_ || (status >= 100 && status < 200) || status == 204 || status == 304;
    headers.Remove("Content-Length");
    headers.Remove("Transfer-Encoding");
    if (EqualFold(headers.Get("Connection"), "close")) keep_alive_ = false;
    if (!keep_alive_) headers.Set("Connection", "close");
    if (length >= 0) {
      if (!(status >= 100 && status < 200) && status != 204) headers.Add("Content-Length", std::to_string(length));
      remaining_ = bodyless ? 0 : uint64_t(length);
      chunked_ = false;
    } else if (bodyless) {
      remaining_ = 0;
      chunked_ = false;
    } else {
      headers.Add("Transfer-Encoding", "chunked");
      chunked_ = true;
    }
    discard_ = head_;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
    const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(unsigned(status)));
    head.append(reason.data(), reason.size());
    head += "\r\n";
    for (const Header& h : headers) {
      head += h.name;
      head += ": ";
      head += h.value;
      head += "\r\n";
    }
    head += "\r\n";
    return Send({asio::buffer(head)});
  }

  Error Write(std::string_view data) override {
    if (!sent_)
      if (Error err = WriteHeader(200, -1)) return err;
    if (data.empty() || discard_) return {};
    if (c_.closed) return Errorf("response: connection closed");
    if (chunked_) {
      char size[24];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      return Send({asio::buffer(size, size_t(n)), asio::buffer(data), asio::buffer("\r\n", 2)});
    }
    if (data.size() > remaining_) {
      return Errorf("response: %d bytes written beyond the declared length", data.size() - remaining_);
    }
    remaining_ -= data.size();
    return Send({asio::buffer(data)});
  }

  void Abort() override {
    aborted_ = true;
    c_.Close();
  }

  bool HeaderSent() const override { return sent_; }

  // After the handler: ends the response. True when the connection can serve another request.
  bool Finish() {
    if (aborted_ || c_.closed) return false;
    if (!sent_)
      if (WriteHeader(200, 0)) return false;
    if (chunked_ && !discard_)
      if (Send({asio::buffer("0\r\n\r\n", 5)})) return false;
    if (!chunked_ && remaining_ > 0) return false;  // cut short: the client must see it
    return keep_alive_ && !failed_;
  }

 private:
  Error Send(std::initializer_list<asio::const_buffer> bufs) {
    if (failed_) return failed_;
    c_.stream->expires_after(o_.io_timeout);
    std::vector<asio::const_buffer> v(bufs);
    error_code ec = c_.Run([&](auto h) { asio::async_write(*c_.stream, v, h); });
    if (ec) {
      failed_ = c_.ctx.Done() ? Errorf("response: %w", c_.ctx.Err()) : NetError("response", ec);
      c_.Close();
      return failed_;
    }
    return {};
  }

  Conn& c_;
  const ServerOptions& o_;
  bool head_;
  bool keep_alive_;
  bool sent_ = false;
  bool chunked_ = false;
  bool discard_ = false;
  bool aborted_ = false;
  uint64_t remaining_ = 0;
  Error failed_;
};

void NotFound(ServerRequest&, ResponseWriter& w) {
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Reply(404, "404 page not found\n");  // a failed write closes the connection; Finish sees it
}

}  // namespace

const Handler* Server::Impl::Find(const std::string& method, const std::string& path, bool* wrong_method) const {
  *wrong_method = false;
  if (auto it = exact.find(path); it != exact.end()) {
    for (const Route& r : it->second)
      if (r.method.empty() || r.method == method) return &r.handler;
    *wrong_method = true;
    return nullptr;
  }
  for (const Route& r : prefixes) {
    if (path.compare(0, r.path.size(), r.path) != 0) continue;
    if (r.method.empty() || r.method == method) return &r.handler;
    *wrong_method = true;
  }
  return nullptr;
}

void Server::Impl::Accept() {
  auto c = std::make_shared<Conn>();
  acceptor.async_accept(c->ioc, [this, c](error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || stopping || !acceptor.is_open()) return;
    if (!ec) {
      error_code e2;
      auto ep = sock.remote_endpoint(e2);
      if (!e2) c->remote = EndpointText(ep);
      sock.set_option(tcp::no_delay(true), e2);
      c->stream.emplace(std::move(sock));
      accepted++;
      Dispatch(c);
    }
    Accept();
  });
}

void Server::Impl::Dispatch(std::shared_ptr<Conn> c) {
  std::lock_guard lk(mu);
  if (quit) {
    c->Close();
    return;
  }
  live.insert(c);
  pending.push_back(std::move(c));
  if (int(pending.size()) > idle_workers && int(workers.size()) < opts.max_connections)
    workers.emplace_back([this] { Work(); });
  cv.notify_one();
}

void Server::Impl::Work() {
  std::unique_lock lk(mu);
  for (;;) {
    idle_workers++;
    cv.wait(lk, [&] { return quit || !pending.empty(); });
    idle_workers--;
    if (pending.empty()) return;  // quit
    auto c = std::move(pending.front());
    pending.pop_front();
    lk.unlock();
    try {
      Serve(*c);
    } catch (...) {
      // Project code does not throw; a library that did leaves the connection unusable.
    }
    c->Close();
    lk.lock();
    live.erase(c);
    done_cv.notify_all();
  }
}

void Server::Impl::Serve(Conn& c) {
  while (!stopping && !c.hard && !c.closed) {
    if (!ServeOne(c)) break;
  }
  c.Close();
}

// Reads one request and answers it; false when the connection is to be closed.
bool Server::Impl::ServeOne(Conn& c) {
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(uint32_t(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  c.idle = true;
  c.stream->expires_after(opts.header_timeout);
  error_code ec = c.Run([&](auto h) { bhttp::async_read_header(*c.stream, c.buf, parser, h); });
  c.idle = false;
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      c.stream->expires_after(opts.io_timeout);
      c.Run([&](auto h) { asio::async_write(*c.stream, asio::buffer(kTooLarge, sizeof kTooLarge - 1), h); });
    } else if (ec == bhttp::error::bad_target || ec == bhttp::error::bad_method || ec == bhttp::error::bad_version ||
               ec == bhttp::error::bad_field || ec == bhttp::error::bad_value) {
      c.stream->expires_after(opts.io_timeout);
      c.Run([&](auto h) { asio::async_write(*c.stream, asio::buffer(kBadRequest, sizeof kBadRequest - 1), h); });
    }
    return false;
  }
  auto& msg = parser.get();
  ServerRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  req.remote = c.remote;
  req.ctx = c.ctx;
  if (parser.chunked()) {
    req.content_length.reset();
  } else {
    req.content_length = parser.content_length() ? *parser.content_length() : 0;
  }
  std::string_view target = req.target;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    req.raw_query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  req.query = ParseQuery(req.raw_query);
  const bool expect_continue = EqualFold(req.headers.Get("Expect"), "100-continue");
  RequestBody body(c, parser, opts, expect_continue);
  req.body = &body;
  Writer w(c, opts, req.method == "HEAD", msg.keep_alive() && !stopping);

  auto path = PathUnescape(target);
  if (!path || path->empty() || (*path)[0] != '/') {
    w.headers.Set("Connection", "close");
    (void)w.Reply(400, "");  // the connection closes either way
    w.Finish();
    return false;
  }
  req.path = std::move(*path);
  bool wrong_method = false;
  const Handler* h = Find(req.method, req.path, &wrong_method);
  if (h) {
    (*h)(req, w);
  } else if (wrong_method) {
    w.headers.Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Reply(405, "405 method not allowed\n");  // a failed write closes the connection
  } else if (fallback) {
    fallback(req, w);
  } else {
    NotFound(req, w);
  }
  bool keep = w.Finish();
  if (keep && !body.Finished()) {
    // Skip what the handler left of the request body, up to a limit, to reuse the connection.
    std::vector<char> sink(64 << 10);
    uint64_t skipped = 0;
    while (!body.Finished() && skipped < (4u << 20)) {
      auto n = body.Read(sink);
      if (!n || *n == 0) break;
      skipped += *n;
    }
    keep = body.Finished();
  }
  return keep && !c.hard;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

base::Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, ServerOptions options) {
  std::string_view host = address, port = "0";
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("listen %s: bad address", address));
    host = address.substr(1, close - 1);
    if (close + 1 < address.size() && address[close + 1] == ':') port = address.substr(close + 2);
  } else if (size_t colon = address.rfind(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return Fail(Errorf("listen %s: bad address", address));
  unsigned p = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9' || p > 65535) return Fail(Errorf("listen %s: bad port", address));
    p = p * 10 + unsigned(ch - '0');
  }
  if (p > 65535) return Fail(Errorf("listen %s: bad port", address));

  auto impl = std::make_unique<Impl>();
  impl->opts = options;
  impl->fallback = NotFound;
  const tcp::endpoint ep(addr, uint16_t(p));
  auto& a = impl->acceptor;
  a.open(ep.protocol(), ec);
  if (ec) return Fail(NetError(base::Sprintf("listen %s", address), ec));
#ifndef _WIN32
  // On Windows this option would let another socket take the port over.
  a.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  a.bind(ep, ec);
  if (ec) return Fail(NetError(base::Sprintf("listen %s", address), ec));
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(NetError(base::Sprintf("listen %s", address), ec));
  impl->bound = a.local_endpoint(ec);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Handle(std::string method, std::string path, Handler h) {
  impl_->exact[path].push_back({std::move(method), path, std::move(h)});
}

void Server::HandlePrefix(std::string method, std::string prefix, Handler h) {
  auto& v = impl_->prefixes;
  Route r{std::move(method), std::move(prefix), std::move(h)};
  auto at = std::find_if(v.begin(), v.end(), [&](const Route& o) { return o.path.size() < r.path.size(); });
  v.insert(at, std::move(r));
}

void Server::Fallback(Handler h) { impl_->fallback = h ? std::move(h) : Handler(NotFound); }

void Server::Start() {
  Impl& m = *impl_;
  std::lock_guard lk(m.stop_mu);
  if (m.started || m.stopped) return;
  m.started = true;
  m.Accept();
  m.accept_thread = std::thread([&m] {
    for (;;) {
      try {
        m.accept_ioc.run();
        return;
      } catch (...) {
        // A throwing completion handler leaves the loop; carry on accepting.
      }
    }
  });
}

uint16_t Server::Port() const { return impl_->bound.port(); }

std::string Server::Address() const { return EndpointText(impl_->bound); }

uint64_t Server::Connections() const { return impl_->accepted.load(); }

base::Error Server::Stop(std::chrono::milliseconds grace) {
  Impl& m = *impl_;
  std::lock_guard stop_lk(m.stop_mu);
  if (m.stopped) return {};
  m.stopped = true;
  m.stopping = true;

  // No more connections.
  if (m.started) {
    asio::post(m.accept_ioc, [&m] {
      error_code ec;
      m.acceptor.close(ec);
    });
    m.accept_thread.join();
  }
  error_code ec;
  m.acceptor.close(ec);

  size_t hard = 0;
  {
    std::unique_lock lk(m.mu);
    // Connections no worker has taken yet, and those waiting for a request, close now.
    for (auto& c : m.pending) {
      c->Close();
      m.live.erase(c);
    }
    m.pending.clear();
    // Posted handlers hold plain pointers: they run only on the connection's worker, while it lives.
    for (auto& c : m.live) {
      Conn* p = c.get();
      asio::post(c->ioc, [p] {
        if (p->idle) p->Close();
      });
    }
    m.done_cv.wait_for(lk, grace, [&] { return m.live.empty(); });
    hard = m.live.size();
    for (auto& c : m.live) {
      c->hard = true;
      c->cancel();
      Conn* p = c.get();
      asio::post(c->ioc, [p] { p->Close(); });
    }
    m.done_cv.wait(lk, [&] { return m.live.empty(); });
    m.quit = true;
    m.cv.notify_all();
  }
  for (auto& t : m.workers) t.join();
  m.workers.clear();
  if (hard > 0) return Errorf("server stop: %d connections closed before their requests ended", hard);
  return {};
}

void Server::Close() { (void)Stop(std::chrono::milliseconds(0)); }

}  // namespace klq::net
