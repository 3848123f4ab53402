// net::Server over Boost.Beast and Asio. A few I/O threads each run an io_context of their own;
// every connection belongs to one of them and only that thread touches its socket. Heads are read
// and parsed there asynchronously; a complete head goes to a worker thread, which runs the
// handler. The handler's body reads and response writes are posted to the connection's I/O thread
// and the worker waits for them (Conn::Call): one hand-over per read of what has arrived, not per
// packet. A watchdog on the first I/O thread enforces the time limits by closing connections, so
// no read or write arms a timer of its own.
#include "net/server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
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

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#endif
#ifdef _WIN32
#include <io.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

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

// Read and written in pieces: for systems without sendfile.
base::Error ResponseWriter::WriteFile(int fd, uint64_t offset, uint64_t length) {
  std::vector<char> buf(std::min<uint64_t>(length, 1 << 20));
#ifdef _WIN32
  if (_lseeki64(fd, int64_t(offset), SEEK_SET) < 0) return Errorf("response: seek in file: %s", std::strerror(errno));
#endif
  while (length > 0) {
    const size_t want = size_t(std::min<uint64_t>(length, buf.size()));
#ifdef _WIN32
    const int n = _read(fd, buf.data(), unsigned(want));
#else
    const ssize_t n = ::pread(fd, buf.data(), want, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n < 0) return Errorf("response: read file: %s", std::strerror(errno));
    if (n == 0) return Errorf("response: the file ended %d bytes early", length);
    if (Error err = Write(std::string_view(buf.data(), size_t(n)))) return err;
    offset += uint64_t(n);
    length -= uint64_t(n);
  }
  return {};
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

// The limits fitted to the descriptors this process may hold, the soft limit first raised to the
// hard one. Half of what is left beside a few for the process's own files goes to connections,
// a quarter to handlers (each may hold a file or two open), and at most half the connections may
// be idle, so that a crowd of idle ones never keeps a request out.
ServerOptions Fitted(ServerOptions o) {
#ifndef _WIN32
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return o;
  if (r.rlim_cur < r.rlim_max) {
    rlimit up = r;
    up.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &up) == 0) r = up;
  }
  const int64_t limit = r.rlim_cur == RLIM_INFINITY ? INT32_MAX : int64_t(std::min<rlim_t>(r.rlim_cur, INT32_MAX));
  const int64_t usable = std::max<int64_t>(limit - 64, 16);
  o.max_connections = int(std::min<int64_t>(o.max_connections, std::max<int64_t>(usable / 2, 4)));
  o.max_idle = int(std::min<int64_t>(o.max_idle, std::max(o.max_connections / 2, 1)));
  o.max_handlers = int(std::min<int64_t>(o.max_handlers, std::max<int64_t>(usable / 4, 1)));
#endif
  return o;
}

bool OutOfDescriptors(const error_code& ec) {
  if (ec == asio::error::no_descriptors) return true;
#ifndef _WIN32
  if (ec.category() == asio::error::get_system_category() && ec.value() == ENFILE) return true;
#endif
  return false;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t Ns(std::chrono::milliseconds d) { return int64_t(d.count()) * 1000000; }

struct Route {
  std::string method;
  std::string path;
  Handler handler;
};

// What a connection is doing, for the watchdog.
enum Phase : int {
  kHead,     // waiting for a request head (idle between requests, or the head on its way)
  kHandler,  // a handler runs and is not waiting for the connection
  kRead,     // a handler waits for body bytes
  kWrite,    // a handler waits for response bytes to be taken
  kDrain,    // reading and dropping the rest of a body after the response
  kEnded,
};

using Done = std::function<void(error_code, size_t)>;

}  // namespace

struct Conn;

struct Server::Impl {
  ServerOptions opts;
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> io_threads;
  size_t next_ioc = 0;
  tcp::acceptor acceptor;
  tcp::endpoint bound;
  std::optional<asio::steady_timer> watchdog;
  int64_t tick_ns = 0;

  std::map<std::string, std::vector<Route>> exact;
  std::vector<Route> prefixes;  // longest first
  Handler fallback;

  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> next_id{0};
  bool started = false;
  bool stopped = false;
  std::mutex stop_mu;  // one Stop at a time

  // Connections and workers.
  std::mutex mu;
  std::condition_variable done_cv;  // Stop waits for live connections to end
  std::map<uint64_t, std::shared_ptr<Conn>> live;
  std::condition_variable work_cv;
  std::deque<std::shared_ptr<Conn>> jobs;  // complete heads waiting for a worker
  std::vector<std::thread> workers;
  int idle_workers = 0;
  bool quit = false;

  explicit Impl(ServerOptions o);

  void Accept();
  void Admit(asio::io_context& io, tcp::socket sock);
  void Watch();
  void Submit(std::shared_ptr<Conn> c);
  void Work();
  void Handle(const std::shared_ptr<Conn>& c);
  void Ended(Conn& c);
  const Handler* Find(const std::string& method, const std::string& path, bool* wrong_method) const;
};

// One accepted connection. Fields without a note belong to whoever holds the connection's turn:
// the I/O thread while an operation runs there, the worker while its handler runs.
struct Conn : std::enable_shared_from_this<Conn> {
  Server::Impl& srv;
  asio::io_context& ioc;
  tcp::socket sock;
  uint64_t id;
  std::string remote;
  base::Context ctx;
  base::CancelFunc cancel;
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;

  // The current request's body.
  bool chunked = false;
  uint64_t remaining = 0;  // bytes of a Content-Length body still to come
  bool body_failed = false;
  bool continue_due = false;  // "Expect: 100-continue" and no 100 sent yet
  std::vector<char> sink;     // drained bytes go here

  bool closed = false;  // I/O thread only
  std::atomic<bool> hard{false};
  std::atomic<bool> kill{false};
  std::atomic<const char*> why{nullptr};  // set when a limit closed the connection

  // For the watchdog.
  std::atomic<int> phase{kHead};
  std::atomic<int64_t> since{0};        // start of the phase, or the last progress of a write
  std::atomic<int64_t> read_waited{0};  // time spent in kRead by this request's earlier reads
  std::atomic<uint64_t> body_bytes{0};  // body bytes received for this request

  // Hand-over between the worker and the I/O thread.
  std::mutex m;
  std::condition_variable cv;
  bool op_done = false;
  error_code op_ec;
  size_t op_n = 0;

  Conn(Server::Impl& s, asio::io_context& io, tcp::socket so, uint64_t i)
      : srv(s), ioc(io), sock(std::move(so)), id(i) {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  }

  void SetPhase(Phase p) {
    if (phase.load() == kRead) read_waited += NowNs() - since.load();
    since = NowNs();
    phase = p;
  }

  bool BodyFinished() const { return chunked ? parser->is_done() : remaining == 0; }

  // Runs op on the I/O thread and waits until it calls its Done. Worker side.
  template <class Op>
  std::pair<error_code, size_t> Call(Op op) {
    {
      std::lock_guard lk(m);
      op_done = false;
    }
    asio::post(ioc, [self = shared_from_this(), op = std::move(op)]() mutable {
      op([self](error_code ec, size_t n) {
        std::lock_guard lk(self->m);
        self->op_ec = ec;
        self->op_n = n;
        self->op_done = true;
        self->cv.notify_one();
      });
    });
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return op_done; });
    return {op_ec, op_n};
  }

  // --- I/O thread ---

  void Close() {
    if (closed) return;
    closed = true;
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  void End() {
    Close();
    if (phase.exchange(kEnded) == kEnded) return;
    srv.Ended(*this);
  }

  void ReadHead() {
    if (closed || srv.stopping || hard) return End();
    parser.emplace();
    parser->header_limit(uint32_t(std::min<size_t>(srv.opts.max_header_bytes, UINT32_MAX)));
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    read_waited = 0;
    body_bytes = 0;
    SetPhase(kHead);
    bhttp::async_read_header(sock, buf, *parser, [self = shared_from_this()](error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(error_code ec) {
    if (ec) {
      // A socket error, a limit that closed the connection, or a client that left between
      // requests: nothing to answer.
      if (closed || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
          &ec.category() != &bhttp::make_error_code(bhttp::error::end_of_stream).category())
        return End();
      // Whatever the head's fault, the client hears of it before the connection closes.
      const bool big = ec == bhttp::error::header_limit;
      const char* reply = big ? kTooLarge : kBadRequest;
      const size_t size = big ? sizeof kTooLarge - 1 : sizeof kBadRequest - 1;
      SetPhase(kWrite);
      asio::async_write(sock, asio::buffer(reply, size), [self = shared_from_this()](error_code, size_t) { self->End(); });
      return;
    }
    // Chunked is the one transfer coding taken, and it must be the only one: a body whose end
    // cannot be told is refused.
    const auto te = parser->get()[bhttp::field::transfer_encoding];
    if (!te.empty() && !EqualFold(std::string_view(te.data(), te.size()), "chunked"))
      return OnHead(bhttp::error::bad_transfer_encoding);
    chunked = parser->chunked();
    remaining = chunked ? 0 : parser->content_length().value_or(0);
    body_failed = false;
    const auto expect = parser->get()[bhttp::field::expect];
    continue_due = !BodyFinished() && EqualFold(std::string_view(expect.data(), expect.size()), "100-continue");
    SetPhase(kHandler);
    srv.Submit(shared_from_this());
  }

  // Reads body bytes into [p, p + want): what has arrived, at least one byte unless the body ends.
  void ReadBody(char* p, size_t want, Done done) {
    if (closed) return done(asio::error::operation_aborted, 0);
    if (continue_due) {
      continue_due = false;
      SetPhase(kWrite);
      asio::async_write(sock, asio::buffer(kContinue, sizeof kContinue - 1),
                        [self = shared_from_this(), p, want, done = std::move(done)](error_code ec, size_t) mutable {
                          if (ec) return done(ec, 0);
                          self->ReadBody(p, want, std::move(done));
                        });
      return;
    }
    if (chunked) return ReadChunked(p, want, std::move(done));
    want = size_t(std::min<uint64_t>(want, remaining));
    if (want == 0) return done({}, 0);
    size_t n = std::min(want, buf.size());
    if (n > 0) {
      std::memcpy(p, buf.data().data(), n);
      buf.consume(n);
    }
    n += Available(p + n, want - n);
    if (n > 0) return Got(n, std::move(done));
    SetPhase(kRead);
    sock.async_read_some(asio::buffer(p, want), [self = shared_from_this(), p, want, done = std::move(done)](
                                                    error_code ec, size_t k) mutable {
      if (ec) {
        if (ec == asio::error::eof) ec = bhttp::error::partial_message;
        return done(ec, 0);
      }
      k += self->Available(p + k, want - k);
      self->Got(k, std::move(done));
    });
  }

  // Reads what the socket holds already, without waiting.
  size_t Available(char* p, size_t want) {
    size_t n = 0;
    while (n < want) {
      error_code ec;
      const size_t k = sock.read_some(asio::buffer(p + n, want - n), ec);
      n += k;
      if (ec || k == 0) break;
    }
    return n;
  }

  void Got(size_t n, Done done) {
    remaining -= n;
    body_bytes += n;
    SetPhase(kHandler);
    done({}, n);
  }

  void ReadChunked(char* p, size_t want, Done done) {
    if (parser->is_done() || want == 0) return done({}, 0);
    auto& b = parser->get().body();
    b.data = p;
    b.size = want;
    b.more = true;
    SetPhase(kRead);
    bhttp::async_read_some(sock, buf, *parser,
                           [self = shared_from_this(), p, want, done = std::move(done)](error_code ec, size_t) mutable {
                             if (ec == bhttp::error::need_buffer) ec = {};
                             if (ec) return done(ec, 0);
                             const size_t n = want - self->parser->get().body().size;
                             if (n == 0 && !self->parser->is_done()) return self->ReadChunked(p, want, std::move(done));
                             self->body_bytes += n;
                             self->SetPhase(kHandler);
                             done({}, n);
                           });
  }

  void Write(std::vector<asio::const_buffer> bufs, Done done) {
    if (closed) return done(asio::error::operation_aborted, 0);
    SetPhase(kWrite);
    asio::async_write(
        sock, bufs,
        [self = shared_from_this()](error_code ec, size_t) -> size_t {
          self->since = NowNs();  // progress: the watchdog measures from here
          return ec ? 0 : 1 << 30;
        },
        [self = shared_from_this(), done = std::move(done)](error_code ec, size_t n) {
          self->SetPhase(kHandler);
          done(ec, n);
        });
  }

#ifdef __linux__
  // Sends the held head and then the file's bytes from the page cache straight to the socket.
  // Corked, so that the head rides in the first full segment and the end of each sendfile call
  // (wherever the socket's buffer happened to fill) does not push out a part-filled segment, as
  // it would with TCP_NODELAY alone: full segments to the end, and the last pushed at uncork.
  void SendFile(std::string_view head, int fd, uint64_t offset, uint64_t length, Done done) {
    if (closed) return done(asio::error::operation_aborted, 0);
    SetPhase(kWrite);
    Cork(true);
    auto body = [self = shared_from_this(), fd, offset, length, done = std::move(done)](error_code ec, size_t) mutable {
      if (ec) {
        self->Cork(false);
        return done(ec, 0);
      }
      self->SendFileMore(fd, off_t(offset), length, std::move(done));
    };
    if (head.empty()) return body({}, 0);
    asio::async_write(sock, asio::buffer(head), std::move(body));
  }

  void Cork(bool on) {
    const int v = on ? 1 : 0;
    (void)::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }

  void SendFileMore(int fd, off_t at, uint64_t left, Done done) {
    while (left > 0) {
      const ssize_t k = ::sendfile(sock.native_handle(), fd, &at, size_t(std::min<uint64_t>(left, 1 << 30)));
      if (k > 0) {
        left -= uint64_t(k);
        since = NowNs();
        continue;
      }
      if (k == 0) {
        Cork(false);
        return done(asio::error::eof, 0);  // the file is shorter than said
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Cork(false);
        return done(error_code(errno, boost::system::system_category()), 0);
      }
      sock.async_wait(tcp::socket::wait_write,
                      [self = shared_from_this(), fd, at, left, done = std::move(done)](error_code ec) mutable {
                        if (ec) {
                          self->Cork(false);
                          return done(ec, 0);
                        }
                        self->SendFileMore(fd, at, left, std::move(done));
                      });
      return;
    }
    Cork(false);
    SetPhase(kHandler);
    done({}, 0);
  }
#endif

  // After the response: the next request, the rest of the body first, or the end.
  void After(bool keep) {
    if (!keep || closed || srv.stopping || hard) return End();
    if (BodyFinished()) return ReadHead();
    if (chunked || body_failed || continue_due || remaining > srv.opts.drain_limit) return End();
    SetPhase(kDrain);
    sink.resize(64 << 10);
    Drain();
  }

  void Drain() {
    if (remaining == 0) {
      sink = {};
      return ReadHead();
    }
    const size_t n = std::min<uint64_t>(remaining, buf.size());
    if (n > 0) {
      buf.consume(n);
      remaining -= n;
      return Drain();
    }
    sock.async_read_some(asio::buffer(sink.data(), size_t(std::min<uint64_t>(remaining, sink.size()))),
                         [self = shared_from_this()](error_code ec, size_t k) {
                           if (ec) return self->End();
                           self->remaining -= k;
                           self->Drain();
                         });
  }
};

namespace {

// The request body, read through the connection's I/O thread.
class RequestBody final : public Body {
 public:
  explicit RequestBody(Conn& c) : c_(c) {}

  Result<size_t> Read(std::span<char> out) override {
    if (failed_) return Fail(failed_);
    if (closed_) return Fail(Errorf("request body: read after close"));
    if (c_.BodyFinished() || out.empty()) return size_t(0);
    if (c_.ctx.Done()) return Fail(Errorf("request body: %w", c_.ctx.Err()));
    auto [ec, n] = c_.Call([this, out](Done d) { c_.ReadBody(out.data(), out.size(), std::move(d)); });
    if (ec) {
      c_.body_failed = true;
      if (c_.ctx.Done()) return Fail(failed_ = Errorf("request body: %w", c_.ctx.Err()));
      if (const char* why = c_.why.load()) return Fail(failed_ = Errorf("request body: %s", why));
      return Fail(failed_ = NetError("request body", ec));
    }
    return n;
  }

  void Close() override { closed_ = true; }

 private:
  Conn& c_;
  bool closed_ = false;
  Error failed_;
};

class Writer final : public ResponseWriter {
 public:
  Writer(Conn& c, bool head, bool keep_alive) : c_(c), head_(head), keep_alive_(keep_alive) {}

  Error WriteHeader(int status, int64_t length) override {
    if (sent_) return Errorf("response: header already sent");
    sent_ = true;
    const bool bodyless = head_ || (status >= 100 && status < 200) || status == 204 || status == 304;
    headers.Remove("Content-Length");
    headers.Remove("Transfer-Encoding");
    if (EqualFold(headers.Get("Connection"), "close")) keep_alive_ = false;
    // A rest of the body that will not be drained ends the connection: say so.
    if (!c_.BodyFinished() &&
        (c_.chunked || c_.body_failed || c_.continue_due || c_.remaining > c_.srv.opts.drain_limit))
      keep_alive_ = false;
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
    head_text_ = "HTTP/1.1 " + std::to_string(status) + " ";
    const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(unsigned(status)));
    head_text_.append(reason.data(), reason.size());
    head_text_ += "\r\n";
    for (const Header& h : headers) {
      head_text_ += h.name;
      head_text_ += ": ";
      head_text_ += h.value;
      head_text_ += "\r\n";
    }
    head_text_ += "\r\n";
    // A declared body follows at once: the head goes out with its first bytes.
    if (remaining_ > 0) return {};
    return Send({});
  }

  Error Write(std::string_view data) override {
    if (!sent_)
      if (Error err = WriteHeader(200, -1)) return err;
    if (data.empty() || discard_) return {};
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

  Error WriteFile(int fd, uint64_t offset, uint64_t length) override {
#ifdef __linux__
    if (!sent_)
      if (Error err = WriteHeader(200, -1)) return err;
    if (length == 0 || discard_) return {};
    if (failed_) return failed_;
    if (chunked_) {
      char size[24];
      const int n = std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(length));
      if (Error err = Send({asio::buffer(size, size_t(n))})) return err;
    } else if (length > remaining_) {
      return Errorf("response: %d bytes written beyond the declared length", length - remaining_);
    }
    // The held head, if any, goes out corked with the file's first bytes.
    auto [ec, n] = c_.Call([&](Done d) { c_.SendFile(head_text_, fd, offset, length, std::move(d)); });
    head_text_.clear();
    if (ec) return Failed(ec);
    if (!chunked_) remaining_ -= length;
    if (chunked_) return Send({asio::buffer("\r\n", 2)});
    return {};
#else
    return ResponseWriter::WriteFile(fd, offset, length);
#endif
  }

  void Abort() override {
    aborted_ = true;
    c_.Call([&](Done d) {
      c_.Close();
      d({}, 0);
    });
  }

  bool HeaderSent() const override { return sent_; }

  // After the handler: ends the response. True when the connection can serve another request.
  bool Finish() {
    if (aborted_) return false;
    if (!sent_)
      if (WriteHeader(200, 0)) return false;
    if (chunked_ && !discard_) {
      if (Send({asio::buffer("0\r\n\r\n", 5)})) return false;
    } else if (Send({})) {
      return false;
    }
    if (!chunked_ && remaining_ > 0) return false;  // cut short: the client must see it
    return keep_alive_ && !failed_ && !c_.body_failed;
  }

 private:
  // Sends the held head (if any) and bufs.
  Error Send(std::initializer_list<asio::const_buffer> bufs) {
    if (failed_) return failed_;
    std::vector<asio::const_buffer> v;
    if (!head_text_.empty()) v.push_back(asio::buffer(head_text_));
    v.insert(v.end(), bufs.begin(), bufs.end());
    if (v.empty()) return {};
    auto [ec, n] = c_.Call([&](Done d) { c_.Write(std::move(v), std::move(d)); });
    head_text_.clear();
    if (ec) return Failed(ec);
    return {};
  }

  Error Failed(error_code ec) {
    if (c_.ctx.Done()) {
      failed_ = Errorf("response: %w", c_.ctx.Err());
    } else if (const char* why = c_.why.load()) {
      failed_ = Errorf("response: %s", why);
    } else {
      failed_ = NetError("response", ec);
    }
    return failed_;
  }

  Conn& c_;
  bool head_;
  bool keep_alive_;
  bool sent_ = false;
  bool chunked_ = false;
  bool discard_ = false;
  bool aborted_ = false;
  uint64_t remaining_ = 0;
  std::string head_text_;
  Error failed_;
};

void NotFound(ServerRequest&, ResponseWriter& w) {
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Reply(404, "404 page not found\n");
}

}  // namespace

Server::Impl::Impl(ServerOptions o) : opts(o), acceptor([this]() -> asio::io_context& {
  const unsigned n = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u);
  for (unsigned i = 0; i < n; i++) iocs.push_back(std::make_unique<asio::io_context>(1));
  return *iocs[0];
}()) {
  int64_t shortest = std::min({Ns(opts.header_timeout), Ns(opts.io_timeout), Ns(opts.drain_timeout),
                               opts.min_body_rate ? Ns(opts.body_grace) : INT64_MAX});
  tick_ns = std::clamp<int64_t>(shortest / 4, 5000000, 250000000);
}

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
  auto& io = *iocs[next_ioc++ % iocs.size()];
  acceptor.async_accept(io, [this, &io](error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || stopping || !acceptor.is_open()) return;
    if (!ec) {
      Admit(io, std::move(sock));
      Accept();
      return;
    }
    // Out of descriptors: the oldest connection waiting for a request makes room, and the
    // connection waiting in the backlog is taken at once.
    if (OutOfDescriptors(ec)) {
      std::shared_ptr<Conn> oldest;
      {
        std::lock_guard lk(mu);
        for (auto& [id, o] : live)
          if (o->phase.load() == kHead && !o->kill.load()) {
            oldest = o;  // ids grow with time
            break;
          }
        if (oldest) {
          oldest->kill = true;
          oldest->why = "too many connections";
        }
      }
      if (oldest) {
        // Closed on its own thread; the acceptor is used on the first context's only, where
        // Stop closes it.
        asio::post(oldest->ioc, [this, oldest] {
          oldest->Close();
          asio::post(*iocs[0], [this] {
            if (!stopping) Accept();
          });
        });
        return;
      }
    }
    // Out of descriptors with no idle connection, or the like: try again shortly rather than spin.
    auto t = std::make_shared<asio::steady_timer>(*iocs[0], std::chrono::milliseconds(50));
    t->async_wait([this, t](error_code) {
      if (!stopping) Accept();
    });
  });
}

void Server::Impl::Admit(asio::io_context& io, tcp::socket sock) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.non_blocking(true, ec);
  auto c = std::make_shared<Conn>(*this, io, std::move(sock), next_id++);
  auto ep = c->sock.remote_endpoint(ec);
  if (!ec) c->remote = EndpointText(ep);
  c->since = NowNs();
  accepted++;
  {
    std::lock_guard lk(mu);
    if (quit) return;
    // Past a limit the oldest connection waiting for a head makes room; with none, the new one
    // goes.
    int idle = 0;
    Conn* oldest = nullptr;
    for (auto& [id, o] : live) {
      if (o->phase.load() != kHead || o->kill.load()) continue;
      idle++;
      if (!oldest) oldest = o.get();  // ids grow with time
    }
    const bool full = int(live.size()) >= opts.max_connections;
    if (full || idle >= opts.max_idle) {
      if (!oldest) {
        if (full) return;  // closes the socket
      } else {
        oldest->kill = true;
        oldest->why = "too many connections";
        asio::post(oldest->ioc, [o = oldest->shared_from_this()] { o->Close(); });
      }
    }
    live[c->id] = c;
  }
  asio::post(io, [c] { c->ReadHead(); });
}

void Server::Impl::Watch() {
  const int64_t now = NowNs();
  {
    std::lock_guard lk(mu);
    for (auto& [id, c] : live) {
      if (c->kill.load()) continue;
      const int64_t in = now - c->since.load();
      const char* why = nullptr;
      switch (c->phase.load()) {
        case kHead:
          if (in > Ns(opts.header_timeout)) why = "the request head did not arrive in time";
          break;
        case kRead: {
          const int64_t waited = c->read_waited.load() + in;
          if (in > Ns(opts.io_timeout)) why = "the body stopped";
          if (opts.min_body_rate > 0 &&
              waited > Ns(opts.body_grace) + int64_t(double(c->body_bytes.load()) * 1e9 / double(opts.min_body_rate)))
            why = "the body arrives too slowly";
          break;
        }
        case kWrite:
          if (in > Ns(opts.io_timeout)) why = "the client stopped taking the response";
          break;
        case kDrain:
          if (in > Ns(opts.drain_timeout)) why = "the rest of the body did not arrive in time";
          break;
        default:
          break;
      }
      if (!why) continue;
      c->why = why;
      c->kill = true;
      asio::post(c->ioc, [c = c] { c->Close(); });
    }
  }
  watchdog->expires_after(std::chrono::nanoseconds(tick_ns));
  watchdog->async_wait([this](error_code ec) {
    if (!ec) Watch();
  });
}

void Server::Impl::Submit(std::shared_ptr<Conn> c) {
  std::lock_guard lk(mu);
  jobs.push_back(std::move(c));
  if (int(jobs.size()) > idle_workers && int(workers.size()) < std::max(1, opts.max_handlers))
    workers.emplace_back([this] { Work(); });
  work_cv.notify_one();
}

void Server::Impl::Work() {
  std::unique_lock lk(mu);
  for (;;) {
    idle_workers++;
    work_cv.wait(lk, [&] { return quit || !jobs.empty(); });
    idle_workers--;
    if (jobs.empty()) return;  // quit
    auto c = std::move(jobs.front());
    jobs.pop_front();
    lk.unlock();
    Handle(c);
    c.reset();
    lk.lock();
  }
}

void Server::Impl::Ended(Conn& c) {
  std::lock_guard lk(mu);
  live.erase(c.id);
  done_cv.notify_all();
}

// Runs the handler of the request whose head the connection has read, then gives the connection
// back to its I/O thread.
void Server::Impl::Handle(const std::shared_ptr<Conn>& cp) {
  Conn& c = *cp;
  auto& msg = c.parser->get();
  ServerRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  req.remote = c.remote;
  req.ctx = c.ctx;
  if (c.chunked) {
    req.content_length.reset();
  } else {
    req.content_length = c.remaining;
  }
  std::string_view target = req.target;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    req.raw_query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  req.query = ParseQuery(req.raw_query);
  RequestBody body(c);
  req.body = &body;
  Writer w(c, req.method == "HEAD", msg.keep_alive() && !stopping);

  bool keep = false;
  auto path = PathUnescape(target);
  try {
    if (!path || path->empty() || (*path)[0] != '/') {
      w.headers.Set("Connection", "close");
      (void)w.Reply(400, "");
      (void)w.Finish();
    } else {
      req.path = std::move(*path);
      bool wrong_method = false;
      const Handler* h = Find(req.method, req.path, &wrong_method);
      if (h) {
        (*h)(req, w);
      } else if (wrong_method) {
        w.headers.Set("Content-Type", "text/plain; charset=utf-8");
        (void)w.Reply(405, "405 method not allowed\n");
      } else if (fallback) {
        fallback(req, w);
      } else {
        NotFound(req, w);
      }
      keep = w.Finish();
    }
  } catch (...) {
    // Project code does not throw; a library that did leaves the connection unusable.
    keep = false;
  }
  asio::post(c.ioc, [cp, keep] { cp->After(keep); });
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

  auto impl = std::make_unique<Impl>(Fitted(options));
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
  m.watchdog.emplace(*m.iocs[0]);
  asio::post(*m.iocs[0], [&m] { m.Watch(); });
  m.Accept();
  for (auto& io : m.iocs) {
    m.guards.push_back(asio::make_work_guard(*io));
    m.io_threads.emplace_back([io = io.get()] {
#ifdef __linux__
      // sendfile to a peer that has gone raises SIGPIPE in the thread that called it; blocked
      // here, it stays pending and harmless while the call fails with EPIPE.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif
      for (;;) {
        try {
          io->run();
          return;
        } catch (...) {
          // A throwing completion handler leaves the loop; carry on serving.
        }
      }
    });
  }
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
  if (!m.started) {
    error_code ec;
    m.acceptor.close(ec);
    return {};
  }

  // No more connections; those waiting for a request close now.
  {
    std::mutex done_mu;
    std::condition_variable done;
    bool closed = false;
    asio::post(*m.iocs[0], [&] {
      error_code ec;
      m.acceptor.close(ec);
      if (m.watchdog) m.watchdog->cancel();
      std::lock_guard lk(done_mu);
      closed = true;
      done.notify_one();
    });
    std::unique_lock lk(done_mu);
    done.wait(lk, [&] { return closed; });
  }
  size_t hard = 0;
  {
    std::unique_lock lk(m.mu);
    for (auto& [id, c] : m.live)
      asio::post(c->ioc, [c = c] {
        if (c->phase.load() == kHead || c->phase.load() == kDrain) c->Close();
      });
    m.done_cv.wait_for(lk, grace, [&] { return m.live.empty(); });
    hard = m.live.size();
    for (auto& [id, c] : m.live) {
      c->hard = true;
      c->cancel();
      asio::post(c->ioc, [c = c] { c->Close(); });
    }
    m.done_cv.wait(lk, [&] { return m.live.empty(); });
    m.quit = true;
    m.work_cv.notify_all();
  }
  for (auto& t : m.workers) t.join();
  m.workers.clear();
  m.guards.clear();
  for (auto& io : m.iocs) io->stop();
  for (auto& t : m.io_threads) t.join();
  m.io_threads.clear();
  if (hard > 0) return Errorf("server stop: %d connections closed before their requests ended", hard);
  return {};
}

void Server::Close() { (void)Stop(std::chrono::milliseconds(0)); }

}  // namespace klq::net
