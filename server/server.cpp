#include "server/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "net/server.h"
#include "server/core.h"
#include "server/crypto.h"
#include "server/routes.h"

namespace klq::server {

using base::Error;
using base::Errorf;
using base::Result;

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void ReplyJson(net::ResponseWriter& w, int status, const Json& body) {
  w.headers.Set("Content-Type", "application/json");
  w.headers.Set("Cache-Control", "no-store");
  (void)w.Reply(status, Dump(body));
}

void ReplyError(net::ResponseWriter& w, const Error& err) {
  if (w.HeaderSent()) {
    w.Abort();
    return;
  }
  if (auto* a = AsApi(err)) {
    ReplyJson(w, a->status, a->body);
    return;
  }
  std::fprintf(stderr, "klq-server: %s\n", err.Message().c_str());
  ReplyJson(w, 500, Json{{"error", "internal error"}});
}

namespace {

constexpr size_t kBuf = 4 << 20;

// Passes a response on to w, running `before` once just before the head goes out.
class BeforeAnswer final : public net::ResponseWriter {
 public:
  BeforeAnswer(net::ResponseWriter& w, std::function<void()> before) : w_(w), before_(std::move(before)) {
    headers = w.headers;
  }
  Error WriteHeader(int status, int64_t content_length) override {
    Head();
    return w_.WriteHeader(status, content_length);
  }
  Error Write(std::string_view data) override {
    Head();
    return w_.Write(data);
  }
  Error WriteFile(int fd, uint64_t offset, uint64_t length) override {
    Head();
    return w_.WriteFile(fd, offset, length);
  }
  void Abort() override { w_.Abort(); }
  bool HeaderSent() const override { return w_.HeaderSent(); }

 private:
  void Head() {
    if (w_.HeaderSent()) return;
    if (before_) std::exchange(before_, nullptr)();
    w_.headers = headers;
  }
  net::ResponseWriter& w_;
  std::function<void()> before_;
};

// Passes a response on to w and counts it for the access log.
class Counted final : public net::ResponseWriter {
 public:
  explicit Counted(net::ResponseWriter& w) : w_(w) { headers = w.headers; }
  Error WriteHeader(int status, int64_t content_length) override {
    status_ = status;
    w_.headers = headers;
    return w_.WriteHeader(status, content_length);
  }
  Error Write(std::string_view data) override {
    if (!w_.HeaderSent()) {
      status_ = 200;
      w_.headers = headers;
    }
    Error err = w_.Write(data);
    if (!err) bytes_ += data.size();
    return err;
  }
  Error WriteFile(int fd, uint64_t offset, uint64_t length) override {
    if (!w_.HeaderSent()) {
      status_ = 200;
      w_.headers = headers;
    }
    Error err = w_.WriteFile(fd, offset, length);
    if (!err) bytes_ += length;
    return err;
  }
  void Abort() override {
    aborted_ = true;
    w_.Abort();
  }
  bool HeaderSent() const override { return w_.HeaderSent(); }

  int status() const { return status_; }
  uint64_t bytes() const { return bytes_; }
  bool aborted() const { return aborted_; }

 private:
  net::ResponseWriter& w_;
  int status_ = 0;
  uint64_t bytes_ = 0;
  bool aborted_ = false;
};

// The host of "host:port" or "[v6]:port", without brackets.
std::string HostOf(std::string_view remote) {
  if (remote.starts_with("[")) return std::string(remote.substr(1, remote.find(']') - 1));
  return std::string(remote.substr(0, remote.rfind(':')));
}

std::string Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.size() > 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// A path as the access log shows it: bytes outside printable ASCII, quotes and backslashes as \xHH.
std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7e || c == '"' || c == '\\')
      out += base::Sprintf("\\x%02x", int(c));
    else
      out += char(c);
  }
  return out;
}

// Faults that apply to the request being handled.
struct Active {
  int64_t close_after = -1;
  bool ignore_range = false;
};

Addr AddrOf(const net::ServerRequest& r) {
  return Addr{r.query.Get("share"), r.query.Get("link"), r.query.Get("disk")};
}

std::string Unquote(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  if (v.starts_with("W/")) v.remove_prefix(2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

Expect ExpectOf(const net::ServerRequest& r) {
  Expect e;
  e.fresh = Unquote(r.headers.Get("If-None-Match")) == "*";
  e.node = std::string(r.headers.Get("X-KLQ-Node"));
  std::string m = Unquote(r.headers.Get("If-Match"));
  if (m != "*") e.hash = m;
  return e;
}

bool ParseInt(const std::string& s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

Result<Json> ParseBody(net::ServerRequest& r) {
  auto text = r.ReadBody(1 << 20);
  if (!text) return base::Fail(Fail(400, "the request body could not be read"));
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(Fail(400, "the body is not a JSON object"));
  return j;
}

// A string member or "" (an error when present with another type).
Result<std::string> Str(const Json& j, const char* key, bool required = true) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    if (required) return base::Fail(Fail(400, base::Sprintf("%s is missing", key)));
    return std::string();
  }
  if (!it->is_string()) return base::Fail(Fail(400, base::Sprintf("%s must be a string", key)));
  return it->get<std::string>();
}

// A quota as given to the control API: a byte count.
Result<int64_t> Quota(const Json& v) {
  if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) ||
      v.get<int64_t>() < 0)
    return base::Fail(Fail(400, "quota must be a byte count or null"));
  return v.get<int64_t>();
}

bool Bool(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The SHA-256 of a file's bytes as they are written to it, computed on a thread of its own so
// that the body goes on arriving and going to disk meanwhile. The bytes are read back from the
// file (the page cache still holds them), so no buffer waits for the hash and the hash may fall
// behind as far as it needs, even past the end of a request: an upload session keeps its hasher
// from chunk to chunk, a chunk is answered once its bytes are on disk, and the hash catches up
// while the next chunk arrives.
class FileHasher {
 public:
  // Hashes the file open as fd (through a descriptor of its own) from byte from.Size() on.
  static Result<std::unique_ptr<FileHasher>> Open(int fd, const Sha256& from) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return base::Fail(Errorf("hash: %s", std::strerror(errno)));
    return std::unique_ptr<FileHasher>(new FileHasher(own, from));
  }

  // Stops at once, whatever is left to hash.
  ~FileHasher() {
    {
      base::Lock lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
    ::close(fd_);
  }

  // The file holds the bytes to hash up to end now.
  void Written(off_t end) {
    base::Lock lock(mu_);
    end_ = std::max(end_, end);
    cv_.notify_all();
  }

  off_t End() {
    base::Lock lock(mu_);
    return end_;
  }

  // True once a read back has failed: the hash cannot go on.
  bool Failed() {
    base::Lock lock(mu_);
    return bool(err_);
  }

  // The state after the bytes hashed so far (a part of those written, or all of them).
  std::string Snapshot() {
    base::Lock lock(mu_);
    return done_.State();
  }

  // Waits until every byte written has been hashed.
  Result<Sha256> Finish() {
    base::UniqueLock lock(mu_);
    while (!err_ && at_ != end_) cv_.wait(lock.native());
    if (err_) return base::Fail(err_);
    return done_;
  }

  // True when fd is open on the file this hasher reads.
  bool Reads(int fd) const {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::fstat(fd_, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }

 private:
  FileHasher(int fd, const Sha256& from)
      : fd_(fd), hash_(from), done_(from), at_(off_t(from.Size())), end_(at_), thread_([this] { Run(); }) {}

  void Run() {
    std::vector<char> buf;
    base::UniqueLock lock(mu_);
    for (;;) {
      if (at_ == end_ || err_) buf = {};  // an idle hasher holds no buffer
      while (!stop_ && (err_ || at_ >= end_)) cv_.wait(lock.native());
      if (stop_) return;
      const off_t at = at_, want = std::min<off_t>(kPiece, end_ - at_);
      lock.unlock();
      buf.resize(size_t(kPiece));
      ssize_t k = ::pread(fd_, buf.data(), size_t(want), at);
      while (k < 0 && errno == EINTR) k = ::pread(fd_, buf.data(), size_t(want), at);
      const int read_errno = errno;
      if (k > 0) hash_.Update(std::string_view(buf.data(), size_t(k)));
      lock.lock();
      if (k <= 0) {
        err_ = Errorf("read back for the hash: %s", k < 0 ? std::strerror(read_errno) : "the file is short");
      } else {
        at_ += k;
        done_ = hash_;
      }
      cv_.notify_all();
    }
  }

  static constexpr off_t kPiece = 1 << 20;
  const int fd_;
  Sha256 hash_;  // the thread's own
  base::Mutex mu_;
  std::condition_variable cv_;
  Sha256 done_ KLQ_GUARDED_BY(mu_);  // the state after at_ bytes
  off_t at_ KLQ_GUARDED_BY(mu_);     // hashed up to here
  off_t end_ KLQ_GUARDED_BY(mu_);    // written up to here
  bool stop_ KLQ_GUARDED_BY(mu_) = false;
  Error err_ KLQ_GUARDED_BY(mu_);
  std::thread thread_;  // last: it starts once the rest is set
};

// Writes what the body brings into fd at its current position, at most `limit` bytes, hands them
// to the hasher as they land and syncs the file. Returns the count, `past` past the limit, 400 for
// a body that cannot be read whole (the client's fault: malformed or cut short).
Result<int64_t> Receive(net::ServerRequest& r, net::ResponseWriter& w, int fd, int64_t limit, FileHasher& hasher,
                        const Active& act, const Error& past) {
  std::unique_ptr<char[]> buf(new char[kBuf]);
  int64_t total = 0;
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) return base::Fail(Errorf("seek: %s", std::strerror(errno)));
  for (;;) {
    auto n = r.body->Read(std::span<char>(buf.get(), kBuf));
    if (!n) return base::Fail(Fail(400, "the request body could not be read"));
    if (*n == 0) break;
    if (int64_t(*n) > limit - total) return base::Fail(past);
    size_t done = 0;
    while (done < *n) {
      ssize_t k = ::write(fd, buf.get() + done, *n - done);
      if (k < 0) {
        if (errno == EINTR) continue;
        return base::Fail(Errorf("write: %s", std::strerror(errno)));
      }
      done += size_t(k);
    }
    // The disk starts writing while more bytes arrive, so that the sync at the end has little
    // left to wait for.
    (void)::sync_file_range(fd, start + total, off_t(*n), SYNC_FILE_RANGE_WRITE);
    total += int64_t(*n);
    hasher.Written(start + total);
    if (act.close_after >= 0 && total >= act.close_after) {
      w.Abort();
      return base::Fail(Errorf("connection cut by a fault"));
    }
  }
  if (::fsync(fd) != 0) return base::Fail(Errorf("fsync: %s", std::strerror(errno)));
  return total;
}

}  // namespace

struct Server::Impl {
  Options opt;
  std::unique_ptr<Core> core;
  std::unique_ptr<net::Server> http;
  base::Mutex mu;
  std::vector<Fault> faults KLQ_GUARDED_BY(mu);
  std::set<std::string> busy KLQ_GUARDED_BY(mu);  // upload sessions receiving a chunk
  // The hashers of sessions between chunks, some of them still catching up (a session's is taken
  // out while a chunk arrives). A session without one goes on from its saved state.
  std::map<std::string, std::unique_ptr<FileHasher>> hashers KLQ_GUARDED_BY(mu);
  static constexpr size_t kMaxHashers = 64;

  std::unique_ptr<FileHasher> TakeHasher(const std::string& key) {
    base::Lock lock(mu);
    auto it = hashers.find(key);
    if (it == hashers.end()) return nullptr;
    auto h = std::move(it->second);
    hashers.erase(it);
    return h;
  }
  void PutHasher(const std::string& key, std::unique_ptr<FileHasher> h) {
    std::unique_ptr<FileHasher> gone;  // stopped outside the lock
    base::Lock lock(mu);
    if (hashers.size() >= kMaxHashers && !hashers.count(key)) {
      gone = std::move(hashers.begin()->second);
      hashers.erase(hashers.begin());
    }
    hashers[key] = std::move(h);
  }
  void DropHasher(const std::string& key) { (void)TakeHasher(key); }
  std::map<std::string, int64_t> hits KLQ_GUARDED_BY(mu);

  using H = std::function<void(net::ServerRequest&, net::ResponseWriter&, const Active&)>;

  // The client's address: the peer's, or for a trusted proxy the last forwarded address that is
  // not a trusted proxy itself. IPv6 addresses come in brackets ("[::1]").
  std::string Client(const net::ServerRequest& r) const {
    auto trusted = [&](const std::string& host) {
      return std::find(opt.trusted_proxies.begin(), opt.trusted_proxies.end(), host) != opt.trusted_proxies.end();
    };
    auto shown = [](const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; };
    std::string host = HostOf(r.remote);
    if (!trusted(host)) return shown(host);
    std::vector<std::string> hops;
    for (const auto& h : r.headers) {
      if (!net::EqualFold(h.name, "X-Forwarded-For")) continue;
      std::string_view v = h.value;
      for (size_t at = 0; at <= v.size();) {
        size_t comma = v.find(',', at);
        if (comma == std::string_view::npos) comma = v.size();
        hops.push_back(Trim(v.substr(at, comma - at)));
        at = comma + 1;
      }
    }
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
      if (it->empty() || it->size() > 64) break;
      if (!trusted(*it)) return shown(*it);
    }
    return shown(host);
  }

  // The access log's line for each request, written once the handler is done.
  net::Handler Logged(net::Handler h) {
    if (!opt.access_log) return h;
    return [this, h = std::move(h)](net::ServerRequest& r, net::ResponseWriter& w) {
      const auto start = std::chrono::steady_clock::now();
      Counted counted(w);
      h(r, counted);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      const std::string_view target = r.target;
      opt.access_log(base::Sprintf("%s \"%s %s\" %d %d %dms%s", Client(r), Printable(r.method),
                                   Printable(target.substr(0, target.find('?'))), counted.status(), counted.bytes(),
                                   int64_t(ms.count()), counted.aborted() ? " cut" : ""));
    };
  }

  // Routes go through the access log and the fault table first.
  net::Handler Wrap(H h) {
    return Logged([this, h = std::move(h)](net::ServerRequest& r, net::ResponseWriter& w) {
      Active act;
      int status = 0, delay = 0;
      std::function<void(const base::Context&)> hold;
      {
        base::Lock lock(mu);
        hits[r.method + " " + r.path]++;
        for (auto it = faults.begin(); it != faults.end();) {
          if (r.path.starts_with(it->path) && (it->method.empty() || it->method == r.method)) {
            if (it->status) status = it->status;
            delay = std::max(delay, it->delay_ms);
            if (it->close_after >= 0) act.close_after = it->close_after;
            act.ignore_range = act.ignore_range || it->ignore_range;
            if (it->hold) hold = it->hold;
            if (--it->count <= 0) {
              it = faults.erase(it);
              continue;
            }
          }
          ++it;
        }
      }
      if (delay > 0) r.ctx.WaitFor(std::chrono::milliseconds(delay));
      if (hold) hold(r.ctx);
      if (status) {
        ReplyJson(w, status, Json{{"error", "injected fault"}});
        return;
      }
      h(r, w, act);
    });
  }

  Result<Device> Auth(net::ServerRequest& r) {
    std::string_view a = r.headers.Get("Authorization");
    if (!a.starts_with("Bearer ") || a.size() <= 7) return base::Fail(Fail(401, "a token is needed"));
    auto d = core->DeviceByToken(std::string(a.substr(7)));
    if (!d) return d;
    if (d->gone)
      return base::Fail(base::Make<ApiError>(
          401, Json{{"error", "the device was disconnected"}, {"gone", true}, {"wipe", d->wipe}, {"why", d->why}}));
    return d;
  }

  // Authenticated section request: the device and its root.
  // A write naming one path in its body ({"path": ...}) under the request's preconditions,
  // answered with the item as it now stands.
  template <class Op>
  void PathWrite(net::ServerRequest& r, net::ResponseWriter& w, Op op) {
    auto sec = Section(r);
    if (!sec) return ReplyError(w, sec.error());
    auto j = ParseBody(r);
    if (!j) return ReplyError(w, j.error());
    auto path = Str(*j, "path");
    if (!path) return ReplyError(w, path.error());
    auto n = op(sec->second, *path, ExpectOf(r));
    if (!n) return ReplyError(w, n.error());
    ReplyJson(w, 200, core->ChangeJson(sec->second, *n));
  }

  Result<std::pair<Device, Root>> Section(net::ServerRequest& r) {
    auto d = Auth(r);
    if (!d) return base::Fail(d.error());
    auto root = core->Resolve(d->user, AddrOf(r));
    if (!root) return base::Fail(root.error());
    return std::pair{*d, *root};
  }

  void Routes();
  void DeviceRoute(net::ServerRequest& r, net::ResponseWriter& w);
  void Download(net::ServerRequest& r, net::ResponseWriter& w, const Active& act);
  void Upload(net::ServerRequest& r, net::ResponseWriter& w, const Active& act);
  // Holds an upload session (see Session).
  struct Hold {
    Impl* impl;
    std::string key;
    bool held = false;
    bool Take() {
      base::Lock lock(impl->mu);
      held = impl->busy.insert(key).second;
      return held;
    }
    // For a chunk: a client that sends a chunk again after its connection was cut may come before
    // the cut chunk's handler has seen the cut; that one ends within moments, so wait a little.
    bool TakeSoon() {
      for (int i = 0; i < 100; i++) {
        if (Take()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
    }
    void Release() {
      if (!held) return;
      held = false;
      base::Lock lock(impl->mu);
      impl->busy.erase(key);
    }
    ~Hold() { Release(); }
  };
  // A request of a resumable session: where it stands, a chunk, or its end.
  void Session(net::ServerRequest& r, net::ResponseWriter& w, Hold& hold, const Device& dev, const Root& root,
               const std::string& path, const Expect& expect, const std::string& id, const Active& act);
  void Admin(net::ServerRequest& r, net::ResponseWriter& w);
  Result<Json> AdminOp(const std::string& op, const Json& j);
  Error Put(const std::string& login, const std::string& path, const std::string& content);
  Error MkdirAll(const Root& mine, const std::string& path);
};

void Server::Impl::Routes() {
  auto& s = *http;
  s.Handle("", "/api/device", Wrap([this](auto& r, auto& w, auto&) { DeviceRoute(r, w); }));
  s.Handle("POST", "/api/devices/token", Wrap([this](auto& r, auto& w, auto&) {
             auto j = ParseBody(r);
             if (!j) return ReplyError(w, j.error());
             auto code = Str(*j, "code");
             auto verifier = Str(*j, "verifier");
             if (!code) return ReplyError(w, code.error());
             if (!verifier) return ReplyError(w, verifier.error());
             auto t = core->Exchange(*code, *verifier);
             if (!t) return ReplyError(w, t.error());
             ReplyJson(w, 200, Json{{"token", t->first}, {"login", t->second}});
           }));
  s.Handle("GET", "/api/sync/roots", Wrap([this](auto& r, auto& w, auto&) {
             auto d = Auth(r);
             if (!d) return ReplyError(w, d.error());
             auto roots = core->Roots(d->user);
             if (!roots) return ReplyError(w, roots.error());
             ReplyJson(w, 200, *roots);
           }));
  s.Handle("GET", "/api/sync/changes", Wrap([this](auto& r, auto& w, auto&) {
             auto sec = Section(r);
             if (!sec) return ReplyError(w, sec.error());
             int64_t limit = 1000;
             if (r.query.Has("limit") && (!ParseInt(r.query.Get("limit"), limit) || limit < 1 || limit > 5000))
               return ReplyError(w, Fail(400, "limit must be between 1 and 5000"));
             auto c = core->Changes(sec->second, r.query.Get("cursor"), limit);
             if (!c) return ReplyError(w, c.error());
             ReplyJson(w, 200, *c);
           }));
  s.Handle("GET", "/api/files", Wrap([this](auto& r, auto& w, auto&) {
             auto sec = Section(r);
             if (!sec) return ReplyError(w, sec.error());
             auto l = core->List(sec->second, r.query.Get("path"));
             if (!l) return ReplyError(w, l.error());
             ReplyJson(w, 200, *l);
           }));
  s.Handle("POST", "/api/mkdir", Wrap([this](auto& r, auto& w, auto&) {
             PathWrite(r, w, [this](const Root& root, const std::string& path, const Expect& e) {
               return core->Mkdir(root, path, e);
             });
           }));
  s.Handle("POST", "/api/rename", Wrap([this](auto& r, auto& w, auto&) {
             auto sec = Section(r);
             if (!sec) return ReplyError(w, sec.error());
             auto j = ParseBody(r);
             if (!j) return ReplyError(w, j.error());
             auto from = Str(*j, "from");
             auto to = Str(*j, "to");
             if (!from) return ReplyError(w, from.error());
             if (!to) return ReplyError(w, to.error());
             auto n = core->Rename(sec->second, *from, *to, std::string(r.headers.Get("X-KLQ-Node")));
             if (!n) return ReplyError(w, n.error());
             ReplyJson(w, 200, core->ChangeJson(sec->second, *n));
           }));
  s.Handle("POST", "/api/trash", Wrap([this](auto& r, auto& w, auto&) {
             PathWrite(r, w, [this](const Root& root, const std::string& path, const Expect& e) {
               return core->Trash(root, path, e);
             });
           }));
  s.Handle("GET", "/api/me", Wrap([this](auto& r, auto& w, auto&) {
             auto d = Auth(r);
             if (!d) return ReplyError(w, d.error());
             auto me = core->Me(d->user);
             if (!me) return ReplyError(w, me.error());
             ReplyJson(w, 200, *me);
           }));
  s.Handle("GET", "/api/download", Wrap([this](auto& r, auto& w, auto& a) { Download(r, w, a); }));
  s.Handle("", "/api/upload", Wrap([this](auto& r, auto& w, auto& a) { Upload(r, w, a); }));
  s.HandlePrefix("", "/api/", Wrap([](auto&, auto& w, auto&) { ReplyError(w, Fail(404, "no such endpoint")); }));
  s.HandlePrefix("", "/admin/", Logged([this](auto& r, auto& w) { Admin(r, w); }));
  AddSignin(s, *core, Front{[this](const net::ServerRequest& r) { return Client(r); },
                             [this](net::Handler h) { return Logged(std::move(h)); }});
}

void Server::Impl::DeviceRoute(net::ServerRequest& r, net::ResponseWriter& w) {
  if (r.method != "GET" && r.method != "DELETE") return ReplyError(w, Fail(405, "method not allowed"));
  bool anonymous = r.headers.Get("Authorization").empty();
  if (anonymous) {
    if (r.method == "DELETE") return ReplyError(w, Fail(401, "a token is needed"));
    // The sign-in probe: any JSON object says this is a KL&Q server.
    return ReplyJson(w, 200, Json{{"server", "klq-server"}});
  }
  auto d = Auth(r);
  if (!d) return ReplyError(w, d.error());
  if (r.method == "DELETE") {
    if (Error err = core->DeleteDevice(d->id)) return ReplyError(w, err);
    (void)w.WriteHeader(204, 0);
    return;
  }
  ReplyJson(w, 200, Json{{"id", d->id}, {"name", d->name}, {"login", d->login}, {"os", d->os}, {"gone", false}});
}

void Server::Impl::Download(net::ServerRequest& r, net::ResponseWriter& w, const Active& act) {
  auto sec = Section(r);
  if (!sec) return ReplyError(w, sec.error());
  const Root& root = sec->second;
  auto n = core->FileAt(root, r.query.Get("path"));
  if (!n) return ReplyError(w, n.error());
  Expect e = ExpectOf(r);
  if (!e.hash.empty() && e.hash != n->hash)
    return ReplyJson(w, 412, Json{{"error", "the file is another version"}, {"exists", false},
                                  {"now", core->ChangeJson(root, *n)}});
  int64_t size = n->size, first = 0, last = size - 1;
  bool ranged = false;
  std::string range(r.headers.Get("Range"));
  if (!range.empty() && !act.ignore_range && range.starts_with("bytes=") && range.find(',') == std::string::npos) {
    std::string bytes = range.substr(6);
    size_t dash = bytes.find('-');
    int64_t a = 0, b = 0;
    if (dash != std::string::npos) {
      std::string sa = bytes.substr(0, dash), sb = bytes.substr(dash + 1);
      if (sa.empty() && ParseInt(sb, b)) {  // the last b bytes
        ranged = true;
        if (b == 0 || size == 0) {
          w.headers.Set("Content-Range", base::Sprintf("bytes */%d", size));
          return ReplyJson(w, 416, Json{{"error", "the range is outside the file"}});
        }
        first = std::max<int64_t>(0, size - b);
      } else if (ParseInt(sa, a) && (sb.empty() || (ParseInt(sb, b) && b >= a))) {
        ranged = true;
        if (a >= size) {
          w.headers.Set("Content-Range", base::Sprintf("bytes */%d", size));
          return ReplyJson(w, 416, Json{{"error", "the range is outside the file"}});
        }
        first = a;
        last = sb.empty() ? size - 1 : std::min(b, size - 1);
      }
    }
  }
  int fd = ::open(core->blobs().PathOf(n->hash).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReplyError(w, Errorf("open blob %s: %s", n->hash, std::strerror(errno)));
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  w.headers.Set("Content-Type", "application/octet-stream");
  w.headers.Set("ETag", "\"" + n->hash + "\"");
  w.headers.Set("Last-Modified", HttpDate(n->mtime));
  w.headers.Set("Accept-Ranges", "bytes");
  w.headers.Set("Cache-Control", "no-store");
  int64_t length = ranged ? last - first + 1 : size;
  if (ranged) w.headers.Set("Content-Range", base::Sprintf("bytes %d-%d/%d", first, last, size));
  if (Error err = w.WriteHeader(ranged ? 206 : 200, length)) {
    ::close(fd);
    return;
  }
  // The bytes go from the page cache straight to the socket (sendfile). A fault may cut them.
  const int64_t stop = act.close_after >= 0 ? std::min(length, act.close_after) : length;
  Error err = w.WriteFile(fd, uint64_t(first), uint64_t(stop));
  ::close(fd);
  if (err || stop < length) w.Abort();
}

void Server::Impl::Upload(net::ServerRequest& r, net::ResponseWriter& w, const Active& act) {
  auto sec = Section(r);
  if (!sec) return ReplyError(w, sec.error());
  const auto& [dev, root] = *sec;
  std::string path = r.query.Get("path");
  Expect expect = ExpectOf(r);
  std::string id = r.query.Get("upload");
  bool session = r.query.Has("upload");
  if (!session) {
    if (r.method != "POST") return ReplyError(w, Fail(405, "method not allowed"));
    if (r.content_length && *r.content_length > uint64_t(kMaxFileSize))
      return ReplyError(w, Fail(400, "bad size"));
    int64_t declared = r.content_length ? int64_t(*r.content_length) : 0;
    int64_t room = 0;
    if (Error err = core->CheckUpload(root, path, expect, declared, true, &room)) return ReplyError(w, err);
    std::string tmp = core->blobs().TempName();
    // Read as well as written: the hash reads the bytes back.
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return ReplyError(w, Errorf("create %s: %s", tmp, std::strerror(errno)));
    auto hasher = FileHasher::Open(fd, Sha256());
    // A body without a declared length may not grow past what the quota leaves.
    Result<int64_t> got = hasher ? Receive(r, w, fd, room, **hasher, act, Fail(507, "not enough space"))
                                 : base::Fail(hasher.error());
    Result<Sha256> h = got ? (*hasher)->Finish() : base::Fail(got.error());
    ::close(fd);
    if (!h) {
      ::unlink(tmp.c_str());
      return ReplyError(w, h.error());
    }
    std::string hash = Hex(h->Sum());
    core->HoldBlob(hash);
    struct Held {
      Core& core;
      std::string hash;
      ~Held() { core.ReleaseBlob(hash); }  // removes the blob unless the commit named it
    } held{*core, hash};
    if (Error err = core->blobs().Adopt(tmp, hash)) {
      ::unlink(tmp.c_str());
      return ReplyError(w, err);
    }
    auto n = core->CommitUpload(root, path, expect, hash, *got);
    if (!n) return ReplyError(w, n.error());
    return ReplyJson(w, 200, core->ChangeJson(root, *n));
  }
  if (id.empty() || id.size() > 128) return ReplyError(w, Fail(400, "bad upload identifier"));
  // A chunk in progress holds its session: nothing drops or replaces it meanwhile. A request that
  // would finds the session busy (409) and may try again once the chunk has ended. The session is
  // let go just before the answer goes out, so that a client sending its next chunk as soon as it
  // has the answer (on another connection, say) never finds it still held.
  Hold hold{this, dev.id + "\n" + id};
  BeforeAnswer answer(w, [&] { hold.Release(); });
  Session(r, answer, hold, dev, root, path, expect, id, act);
}

void Server::Impl::Session(net::ServerRequest& r, net::ResponseWriter& w, Hold& hold, const Device& dev,
                           const Root& root, const std::string& path, const Expect& expect, const std::string& id,
                           const Active& act) {
  auto busy_reply = [&] { ReplyJson(w, 409, Json{{"error", "the upload is busy"}}); };
  if (r.method == "POST" ? !hold.TakeSoon() : r.method == "DELETE" && !hold.Take()) return busy_reply();
  if (r.method == "DELETE") {
    DropHasher(hold.key);
    if (Error err = core->DropUpload(dev.id, id)) return ReplyError(w, err);
    (void)w.WriteHeader(204, 0);
    return;
  }
  int64_t total = 0;
  if (!ParseInt(r.query.Get("total"), total) || total > kMaxFileSize)
    return ReplyError(w, Fail(400, "total must be a byte count"));
  auto s = core->FindUpload(dev.id, id);
  if (s && (s->root != root.id || s->path != path || s->total != total)) {
    if (!hold.held && !hold.Take()) return busy_reply();
    DropHasher(hold.key);
    (void)core->DropUpload(dev.id, id);  // the same identifier for another upload: start afresh
    s.reset();
  }
  if (r.method == "GET") {
    // Preconditions are answered by the chunks (as 412 with what is there), never here: the
    // client reads this answer as a plain record.
    if (Error err = core->CheckUpload(root, path, expect, total, false)) return ReplyError(w, err);
    return ReplyJson(w, 200, Json{{"offset", s ? s->offset : 0}});
  }
  if (r.method != "POST") return ReplyError(w, Fail(405, "method not allowed"));
  int64_t offset = 0;
  if (!ParseInt(r.query.Get("offset"), offset)) return ReplyError(w, Fail(400, "offset must be a byte count"));
  bool final = r.query.Get("final") == "1";
  int64_t at = s ? s->offset : 0;
  if (offset != at) return ReplyJson(w, 409, Json{{"error", "the upload stands elsewhere"}, {"offset", at}});
  if (offset > total) return ReplyError(w, Fail(400, "the offset is past the total"));
  if (r.content_length && *r.content_length > uint64_t(total - offset))
    return ReplyError(w, Fail(400, "the chunk goes past the upload's total"));
  if (offset == 0)
    if (Error err = core->CheckUpload(root, path, expect, total)) return ReplyError(w, err);
  UploadSession us = s ? *s : UploadSession{root.id, path, total, 0, core->UploadFile(dev.id, id), ""};
  int fd = ::open(us.file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ReplyError(w, Errorf("open %s: %s", us.file, std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The hash goes on where the last chunk's hasher stands (it may still be catching up). Without
  // one (a restart, a failed chunk) it goes on from the saved state, which may lag the offset, and
  // catches up from the file; a session without a saved state (from an older server) is hashed
  // from its start.
  std::unique_ptr<FileHasher> hasher = TakeHasher(hold.key);
  if (!s || !hasher || hasher->End() != offset || hasher->Failed() || !hasher->Reads(fd)) {
    hasher.reset();
    Sha256 from;
    if (!from.Resume(us.hstate) || from.Size() > uint64_t(offset)) from = Sha256();
    auto opened = FileHasher::Open(fd, from);
    if (!opened) return ReplyError(w, opened.error());
    hasher = std::move(*opened);
    hasher->Written(offset);
  }
  // Bytes past the recorded offset belong to a chunk that never completed.
  if (::ftruncate(fd, offset) != 0 || ::lseek(fd, offset, SEEK_SET) != offset)
    return ReplyError(w, Errorf("seek %s: %s", us.file, std::strerror(errno)));
  auto got = Receive(r, w, fd, total - offset, *hasher, act, Fail(400, "the chunk goes past the upload's total"));
  if (!got) {
    hasher.reset();  // it may have hashed bytes the session does not keep
    // The session stands where it stood; a first chunk that failed leaves no file behind.
    if (!s) {
      ::unlink(us.file.c_str());
    } else {
      (void)::ftruncate(fd, offset);
    }
    return ReplyError(w, got.error());
  }
  us.offset = offset + *got;
  // What the hash has covered so far: a restart goes on from there.
  us.hstate = hasher->Snapshot();
  if (Error err = core->SaveUpload(dev.id, id, us, !s)) return ReplyError(w, err);
  if (!final) {
    PutHasher(hold.key, std::move(hasher));
    return ReplyJson(w, 200, Json{{"offset", us.offset}});
  }
  if (us.offset != total) return ReplyError(w, Fail(400, "the final chunk does not end the upload"));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size != total) return ReplyError(w, Fail(409, "the upload's bytes do not add up"));
  auto h = hasher->Finish();
  if (!h) return ReplyError(w, h.error());
  const std::string hash = Hex(h->Sum());
  core->HoldBlob(hash);
  struct Held {
    Core& core;
    std::string hash;
    ~Held() { core.ReleaseBlob(hash); }  // removes the blob unless the commit named it
  } held{*core, hash};
  if (Error err = core->blobs().Adopt(us.file, hash, true)) return ReplyError(w, err);
  auto n = core->CommitUpload(root, path, expect, hash, total);
  if (!n) {
    // Refused for good (a precondition, the quota): the session's bytes go too.
    if (auto* a = AsApi(n.error()); a && (a->status < 500 || a->status == 507)) (void)core->DropUpload(dev.id, id);
    return ReplyError(w, n.error());
  }
  (void)core->DropUpload(dev.id, id);
  ReplyJson(w, 200, core->ChangeJson(root, *n));
}

// --- control API --------------------------------------------------------------------

Error Server::Impl::MkdirAll(const Root& mine, const std::string& path) {
  auto names = SplitPath(path);
  if (!names) return names.error();
  std::string cur;
  for (const auto& name : *names) {
    cur = cur.empty() ? name : cur + "/" + name;
    auto n = core->Mkdir(mine, cur, Expect{});
    if (!n) return n.error();
  }
  return Error();
}

Error Server::Impl::Put(const std::string& login, const std::string& path, const std::string& content) {
  auto mine = core->Mine(login);
  if (!mine) return mine.error();
  if (auto slash = path.rfind('/'); slash != std::string::npos)
    if (Error err = MkdirAll(*mine, path.substr(0, slash))) return err;
  auto hash = core->blobs().Put(content);
  if (!hash) return hash.error();
  auto n = core->CommitUpload(*mine, path, Expect{}, *hash, int64_t(content.size()));
  if (!n) return n.error();
  return Error();
}

Result<Json> Server::Impl::AdminOp(const std::string& op, const Json& j) {
  for (const char* k : {"login", "password", "path", "to", "from", "owner", "kind", "perm", "text", "name", "os",
                        "device", "why", "key", "method"})
    if (j.contains(k) && !j[k].is_string() && !j[k].is_null())
      return base::Fail(Fail(400, base::Sprintf("%s must be a string", k)));
  auto s = [&](const char* k) { return Str(j, k, false).value_or(""); };
  Json ok = Json::object();
  auto done = [&](Error err) -> Result<Json> {
    if (err) return base::Fail(err);
    return ok;
  };
  if (op == "users") {
    auto u = core->AddUser(s("login"), s("password"));
    if (!u) return base::Fail(u.error());
    if (j.contains("quota") && !j["quota"].is_null()) {
      auto q = Quota(j["quota"]);
      if (!q) return base::Fail(q.error());
      if (Error err = core->SetQuota(s("login"), *q)) return base::Fail(err);
    }
    return ok;
  }
  if (op == "token") {
    auto u = core->UserByLogin(s("login"));
    if (!u) return base::Fail(u.error());
    auto d = core->NewDevice(u->id, s("name"), s("os"));
    if (!d) return base::Fail(d.error());
    return Json{{"token", d->second}, {"device", d->first.id}};
  }
  if (op == "devices") {
    auto list = core->Devices(s("login"));
    if (!list) return base::Fail(list.error());
    Json out = Json::array();
    for (auto& d : *list)
      out.push_back(Json{{"id", d.id}, {"name", d.name}, {"os", d.os}, {"gone", d.gone}, {"wipe", d.wipe}});
    return Json{{"devices", out}};
  }
  if (op == "share" || op == "offer") {
    bool share = op == "share";
    auto key = core->AddRoot(s("owner"), s("path"), s("to"), share ? "shares" : "inbox",
                             share ? "share" : s("kind"), s("perm").empty() ? "read" : s("perm"),
                             share || Bool(j, "node"));
    if (!key) return base::Fail(key.error());
    return Json{{"key", *key}};
  }
  if (op == "put") return done(Put(s("login"), s("path"), s("text")));
  if (op == "mkdir") {
    auto mine = core->Mine(s("login"));
    if (!mine) return base::Fail(mine.error());
    return done(MkdirAll(*mine, s("path")));
  }
  if (op == "move" || op == "remove") {
    auto mine = core->Mine(s("login"));
    if (!mine) return base::Fail(mine.error());
    if (op == "move") {
      auto n = core->Rename(*mine, s("from"), s("to"), "");
      return n ? Result<Json>(ok) : base::Fail(n.error());
    }
    auto n = core->Trash(*mine, s("path"), Expect{});
    return n ? Result<Json>(ok) : base::Fail(n.error());
  }
  if (op == "offline") return done(core->SetOffline(s("login"), s("key"), Bool(j, "offline")));
  if (op == "perm") return done(core->SetPerm(s("login"), s("key"), s("perm")));
  if (op == "quota") {
    std::optional<int64_t> q;
    if (j.contains("quota") && !j["quota"].is_null()) {
      auto given = Quota(j["quota"]);
      if (!given) return base::Fail(given.error());
      q = *given;
    }
    return done(core->SetQuota(s("login"), q));
  }
  if (op == "lock") return done(core->SetLock(s("login"), s("path"), !j.contains("locked") || Bool(j, "locked")));
  if (op == "disconnect") return done(core->Disconnect(s("device"), Bool(j, "wipe"), s("why")));
  if (op == "expire") return done(core->ExpireCursors());
  if (op == "fault") {
    Fault f;
    f.path = s("path");
    f.method = s("method");
    f.count = j.value("count", 1);
    f.status = j.value("status", 0);
    f.delay_ms = j.value("delay_ms", 0);
    f.close_after = j.value("close_after", int64_t(-1));
    f.ignore_range = Bool(j, "ignore_range");
    base::Lock lock(mu);
    faults.push_back(f);
    return ok;
  }
  if (op == "faults/clear") {
    base::Lock lock(mu);
    faults.clear();
    return ok;
  }
  return base::Fail(Fail(404, "no such control operation"));
}

void Server::Impl::Admin(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string client = Client(r);
  bool loopback = client.starts_with("127.") || client == "[::1]";
  std::string_view a = r.headers.Get("Authorization");
  if (opt.admin_token.empty() || !loopback) return ReplyError(w, Fail(404, "no such endpoint"));
  if (!a.starts_with("Bearer ") || !ConstantEqual(a.substr(7), opt.admin_token))
    return ReplyError(w, Fail(401, "the admin token is needed"));
  if (r.method != "POST") return ReplyError(w, Fail(405, "method not allowed"));
  auto j = ParseBody(r);
  if (!j) return ReplyError(w, j.error());
  try {
    auto out = AdminOp(r.path.substr(7), *j);
    if (!out) return ReplyError(w, out.error());
    ReplyJson(w, 200, *out);
  } catch (const std::exception& e) {  // a member of the wrong type
    ReplyError(w, Fail(400, e.what()));
  }
}

// --- the library's face --------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { (void)Stop(); }

Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->opt = std::move(options);
  auto core = Core::Open(impl->opt.data, impl->opt.clock, impl->opt.password_iterations);
  if (!core) return base::Fail(core.error());
  if (Error err = (*core)->Serve()) return base::Fail(err);
  impl->core = std::move(*core);
  impl->core->SetMaxPage(impl->opt.max_page);
  if (impl->opt.ids) impl->core->SetIds(impl->opt.ids);
  net::ServerOptions so;
  so.io_timeout = std::chrono::seconds(60);
  auto http = net::Server::Listen(impl->opt.listen, so);
  if (!http) return base::Fail(http.error());
  impl->http = std::move(*http);
  impl->Routes();
  impl->http->Start();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::Port() const { return impl_->http ? impl_->http->Port() : 0; }

std::string Server::Base() const { return "http://" + impl_->http->Address(); }

Error Server::Stop() {
  if (!impl_ || !impl_->http) return Error();
  Error err = impl_->http->Stop(std::chrono::seconds(3));
  impl_->http.reset();
  return err;
}

Core& Server::core() { return *impl_->core; }

Error Server::AddUser(const std::string& login, const std::string& password) {
  auto u = impl_->core->AddUser(login, password);
  return u ? Error() : u.error();
}

Result<std::string> Server::Token(const std::string& login, const std::string& name, const std::string& os) {
  auto u = impl_->core->UserByLogin(login);
  if (!u) return base::Fail(u.error());
  auto d = impl_->core->NewDevice(u->id, name, os);
  if (!d) return base::Fail(d.error());
  return d->second;
}

Result<std::vector<DeviceInfo>> Server::Devices(const std::string& login) {
  auto list = impl_->core->Devices(login);
  if (!list) return base::Fail(list.error());
  std::vector<DeviceInfo> out;
  for (auto& d : *list) out.push_back({d.id, d.login, d.name, d.os, d.gone, d.wipe});
  return out;
}

Error Server::Disconnect(const std::string& device_id, bool wipe, const std::string& why) {
  return impl_->core->Disconnect(device_id, wipe, why);
}

Result<std::string> Server::Share(const std::string& owner, const std::string& path, const std::string& to,
                                  const std::string& perm) {
  return impl_->core->AddRoot(owner, path, to, "shares", "share", perm, true);
}

Result<std::string> Server::Offer(const std::string& owner, const std::string& path, const std::string& to,
                                  const std::string& kind, const std::string& perm, bool with_node) {
  return impl_->core->AddRoot(owner, path, to, "inbox", kind, perm, with_node);
}

Error Server::SetOffline(const std::string& login, const std::string& key, bool offline) {
  return impl_->core->SetOffline(login, key, offline);
}

Error Server::SetPerm(const std::string& login, const std::string& key, const std::string& perm) {
  return impl_->core->SetPerm(login, key, perm);
}

Error Server::SetQuota(const std::string& login, std::optional<int64_t> quota) {
  return impl_->core->SetQuota(login, quota);
}

Error Server::Lock(const std::string& login, const std::string& path, bool locked) {
  return impl_->core->SetLock(login, path, locked);
}

Error Server::ExpireCursors() { return impl_->core->ExpireCursors(); }

Error Server::Put(const std::string& login, const std::string& path, const std::string& content) {
  return impl_->Put(login, path, content);
}

Error Server::Mkdir(const std::string& login, const std::string& path) {
  auto mine = impl_->core->Mine(login);
  if (!mine) return mine.error();
  return impl_->MkdirAll(*mine, path);
}

Error Server::Move(const std::string& login, const std::string& from, const std::string& to) {
  auto mine = impl_->core->Mine(login);
  if (!mine) return mine.error();
  auto n = impl_->core->Rename(*mine, from, to, "");
  return n ? Error() : n.error();
}

Error Server::Remove(const std::string& login, const std::string& path) {
  auto mine = impl_->core->Mine(login);
  if (!mine) return mine.error();
  auto n = impl_->core->Trash(*mine, path, Expect{});
  return n ? Error() : n.error();
}

void Server::Inject(Fault fault) {
  base::Lock lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

int64_t Server::Hits(const std::string& method, const std::string& path) const {
  base::Lock lock(impl_->mu);
  auto it = impl_->hits.find(method + " " + path);
  return it == impl_->hits.end() ? 0 : it->second;
}

size_t Server::BusyUploads() const {
  base::Lock lock(impl_->mu);
  return impl_->busy.size();
}

void Server::ClearFaults() {
  base::Lock lock(impl_->mu);
  impl_->faults.clear();
}

}  // namespace klq::server
