// net::Client over libcurl. Each request runs its own multi handle on the caller's thread: Send
// drives it until the response headers have arrived, and every Read of the body drives it until
// more bytes have come, so a body that is not read is not received (the transfer pauses). The
// requests of one client share a connection cache, DNS cache and TLS sessions through a share
// handle. Cancellation wakes the multi handle from the context's hook.
#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "base/format.h"
#include "net/client.h"

namespace klq::net {

namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using Clock = std::chrono::steady_clock;

// Unread body bytes above which the transfer pauses until the reader catches up.
constexpr size_t kPauseAbove = 512 << 10;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL without its query, for messages (queries may carry identifiers nobody needs to see).
std::string Where(const std::string& method, const std::string& url) {
  return method + " " + url.substr(0, url.find('?'));
}

class Share {
 public:
  Share() {
    sh_ = curl_share_init();
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(sh_); }
  CURLSH* get() const { return sh_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mu_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Share*>(self)->mu_[Index(data)].unlock(); }
  static size_t Index(curl_lock_data d) { return size_t(d) < kLocks ? size_t(d) : 0; }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* sh_;
  std::mutex mu_[kLocks];
};

struct Transfer {
  std::shared_ptr<Share> share;
  std::string method, url, where;
  base::Context ctx;
  base::Hook hook;

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::string body;
  std::function<Result<size_t>(std::span<char>)> source;
  uint64_t body_size = 0;
  uint64_t body_sent = 0;
  bool has_body = false;
  Error source_err;  // why the source ended the request
  std::optional<Clock::time_point> sent_at;  // when the request had been handed over whole

  int status = 0;
  Headers headers;
  bool head_done = false;

  std::string pending;  // received body bytes not yet read
  size_t pending_at = 0;
  // While a Read waits, the reader's buffer: bytes go there straight from curl's, and only what
  // does not fit goes to pending.
  char* direct = nullptr;
  size_t direct_room = 0;
  size_t direct_got = 0;
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;

  ~Transfer() {
    hook.Reset();
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(list);
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->headers = Headers();
      t->status = 0;
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; i++)
          t->status = t->status * 10 + (line[i] - '0');
      }
    } else if (line.empty()) {
      if (t->status >= 200 || t->status == 101) t->head_done = true;
    } else if (line.front() != ' ' && line.front() != '\t') {
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        t->headers.Add(std::string(line.substr(0, colon)), std::string(value));
      }
    }
    return size * n;
  }

  static size_t OnData(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (t->pending.size() - t->pending_at >= kPauseAbove) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t k = size * n;
    if (t->direct && t->pending_at == t->pending.size()) {
      const size_t d = std::min(k, t->direct_room - t->direct_got);
      std::memcpy(t->direct + t->direct_got, data, d);
      t->direct_got += d;
      data += d;
      k -= d;
      if (k == 0) return size * n;
    }
    if (t->pending_at > 0 && t->pending_at == t->pending.size()) {
      t->pending.clear();
      t->pending_at = 0;
    }
    t->pending.append(data, k);
    return size * n;
  }

  static size_t OnRead(char* out, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t k = size_t(std::min<uint64_t>(size * n, t->body_size - t->body_sent));
    if (k == 0) return 0;
    if (t->source) {
      // Straight from the source into curl's buffer: the body is never staged whole.
      auto got = t->source(std::span<char>(out, k));
      if (got && (*got == 0 || *got > k)) got = Fail(Errorf("the body's source gave %d of %d bytes", *got, k));
      if (!got) {
        t->source_err = got.error();
        return CURL_READFUNC_ABORT;
      }
      k = *got;
    } else {
      std::memcpy(out, t->body.data() + t->body_sent, k);
    }
    t->body_sent += k;
    if (t->body_sent == t->body_size && !t->sent_at) t->sent_at = Clock::now();
    return k;
  }

  Error CancelError() const { return Errorf("%s: %w", where, ctx.Err()); }

  Error CurlError() const {
    if (source_err) return Errorf("%s: %w", where, source_err);
    std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return Errorf("%s: %s", where, msg);
  }

  // Runs the transfer until done() holds, the transfer ends, or the deadline passes (then false).
  Result<bool> Drive(const auto& done, std::optional<Clock::time_point> deadline) {
    for (;;) {
      if (ctx.Done()) return Fail(CancelError());
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return Fail(Errorf("%s: %s", where, curl_multi_strerror(mc)));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (done()) return true;
      if (finished) return true;
      int wait_ms = 1000;
      if (deadline) {
        const auto now = Clock::now();
        if (now >= *deadline) return false;
        wait_ms = int(std::min<int64_t>(
            wait_ms, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count()));
      }
      mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) return Fail(Errorf("%s: %s", where, curl_multi_strerror(mc)));
    }
  }
};

class CurlBody final : public Body {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}

  Result<size_t> Read(std::span<char> out) override {
    if (!t_) return Fail(Errorf("read of a closed response body"));
    Transfer& t = *t_;
    if (out.empty()) return size_t(0);
    for (;;) {
      if (t.ctx.Done()) return Fail(t.CancelError());
      if (t.pending_at < t.pending.size()) {
        const size_t n = std::min(out.size(), t.pending.size() - t.pending_at);
        std::memcpy(out.data(), t.pending.data() + t.pending_at, n);
        t.pending_at += n;
        if (t.pending_at == t.pending.size()) {
          t.pending.clear();
          t.pending_at = 0;
        }
        if (t.paused && t.pending.size() - t.pending_at < kPauseAbove) {
          t.paused = false;
          curl_easy_pause(t.easy, CURLPAUSE_CONT);
        }
        return n;
      }
      if (t.finished) {
        if (t.result != CURLE_OK) return Fail(t.CurlError());
        return size_t(0);
      }
      // Nothing is waiting: what arrives now is copied once, into the reader's buffer.
      t.direct = out.data();
      t.direct_room = out.size();
      t.direct_got = 0;
      auto r = t.Drive([&] { return t.direct_got > 0 || t.pending_at < t.pending.size(); }, std::nullopt);
      const size_t got = t.direct_got;
      t.direct = nullptr;
      t.direct_room = t.direct_got = 0;
      if (got > 0) return got;  // also when the drive then failed: the next read reports it
      KLQ_TRY(std::move(r));
    }
  }

  void Close() override { t_.reset(); }

 private:
  std::unique_ptr<Transfer> t_;
};

class CurlClient final : public Client {
 public:
  explicit CurlClient(ClientOptions o) : opts_(o) {
    GlobalInit();
    share_ = std::make_shared<Share>();
  }

  Result<Response> Send(const base::Context& ctx, Request req) override {
    auto t = std::make_unique<Transfer>();
    t->share = share_;
    t->method = req.method;
    t->url = req.url;
    t->where = Where(req.method, req.url);
    t->ctx = ctx;
    if (ctx.Done()) return Fail(t->CancelError());
    t->easy = curl_easy_init();
    t->multi = curl_multi_init();
    if (!t->easy || !t->multi) return Fail(Errorf("%s: curl could not start", t->where));
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, share_->get());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 60L);  // as WinHTTP's default
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L << 10);
    curl_easy_setopt(e, CURLOPT_MAXCONNECTS, long(opts_.max_idle_per_host));
    curl_multi_setopt(t->multi, CURLMOPT_MAXCONNECTS, long(opts_.max_idle_per_host));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

    const std::string& m = req.method;
    if (req.source) {
      t->source = std::move(req.source);
      t->body_size = uint64_t(std::max<int64_t>(req.source_length, 0));
    } else {
      t->body = std::move(req.body);
      t->body_size = t->body.size();
    }
    t->has_body = t->body_size > 0 || t->source || m == "POST" || m == "PUT" || m == "PATCH";
    if (t->has_body) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t->body_size));
      // Larger pieces for large bodies: fewer reads of the source and fewer sends.
      if (t->body_size >= (1u << 20)) curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 512L << 10);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    // The caller's headers, in order; then the removal of curl's own additions it did not ask for.
    for (const Header& h : req.headers) {
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      t->list = curl_slist_append(t->list, line.c_str());
    }
    for (const char* name : {"Accept", "Expect", "Content-Type"}) {
      if (!req.headers.Has(name)) t->list = curl_slist_append(t->list, (std::string(name) + ":").c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->list);

    if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return Fail(Errorf("%s: curl could not start", t->where));
    Transfer* raw = t.get();
    t->hook = ctx.OnDone([raw] { curl_multi_wakeup(raw->multi); });

    if (!t->has_body) t->sent_at = Clock::now();
    const auto limit = req.header_timeout.value_or(opts_.header_timeout);
    // Until the body is handed over the limit does not run; then it runs from that moment.
    for (;;) {
      std::optional<Clock::time_point> deadline;
      if (t->sent_at) deadline = *t->sent_at + limit;
      KLQ_TRY_ASSIGN(auto r, t->Drive([&] { return t->head_done || (!deadline && t->sent_at); }, deadline));
      if (t->head_done) break;
      if (t->finished) {
        if (t->result != CURLE_OK) return Fail(t->CurlError());
        return Fail(Errorf("%s: the connection ended without a response", t->where));
      }
      if (deadline && !r)
        return Fail(Errorf("%s: timed out waiting for the response headers (%d ms)", t->where,
                           int64_t(limit.count())));
    }
    Response resp;
    resp.status = t->status;
    resp.headers = t->headers;
    resp.body = std::make_unique<CurlBody>(std::move(t));
    return resp;
  }

 private:
  ClientOptions opts_;
  std::shared_ptr<Share> share_;
};

}  // namespace

std::shared_ptr<Client> NewClient(ClientOptions options) { return std::make_shared<CurlClient>(options); }

}  // namespace klq::net
