// net::Client over WinHTTP in asynchronous mode. The caller's thread issues each step and waits
// for its completion callback, so a cancelled context or a passed header deadline ends the wait at
// once: the request handle is closed and WinHTTP finishes tearing it down on its own threads. The
// state the callbacks touch is kept alive until WinHTTP reports the handle closed.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "net/client.h"
#include "base/url.h"

namespace klq::net {

namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using Clock = std::chrono::steady_clock;

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

// Header bytes pass through one to one (HTTP headers are octets, not UTF-8).
std::wstring WidenBytes(std::string_view s) {
  std::wstring w;
  w.reserve(s.size());
  for (unsigned char c : s) w.push_back(wchar_t(c));
  return w;
}

std::string NarrowBytes(std::wstring_view w) {
  std::string s;
  s.reserve(w.size());
  for (wchar_t c : w) s.push_back(c < 256 ? char(c) : '?');
  return s;
}

std::string SystemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE mod = nullptr;
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    mod = GetModuleHandleW(L"winhttp.dll");
    if (mod) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  const DWORD n = FormatMessageW(flags, mod, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n > 0 && buf) {
    std::wstring_view w(buf, n);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.'))
      w.remove_suffix(1);
    const int k = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    out.resize(size_t(k));
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), k, nullptr, nullptr);
  }
  if (buf) LocalFree(buf);
  if (out.empty()) {
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT: out = "the operation timed out"; break;
      case ERROR_WINHTTP_CANNOT_CONNECT: out = "cannot connect to the server"; break;
      case ERROR_WINHTTP_CONNECTION_ERROR: out = "the connection was reset or closed"; break;
      case ERROR_WINHTTP_NAME_NOT_RESOLVED: out = "the server name could not be resolved"; break;
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: out = "the server's response is not valid"; break;
      case ERROR_WINHTTP_OPERATION_CANCELLED: out = "the operation was cancelled"; break;
      case ERROR_WINHTTP_SECURE_FAILURE: out = "the secure connection failed"; break;
      case WSAETIMEDOUT: out = "the connection timed out"; break;
      case WSAECONNRESET: out = "the connection was reset"; break;
      case WSAECONNREFUSED: out = "the connection was refused"; break;
      case WSAECONNABORTED: out = "the connection was aborted"; break;
      default: out = "error"; break;
    }
  }
  return out + " (" + std::to_string(code) + ")";
}

// The path and query of an absolute URL as written (WinHTTP gets them unchanged), "/" at least.
std::string RawPathAndQuery(std::string_view url) {
  size_t at = url.find("://");
  at = at == std::string_view::npos ? 0 : at + 3;
  const size_t start = url.find_first_of("/?#", at);
  if (start == std::string_view::npos) return "/";
  std::string_view rest = url.substr(start);
  rest = rest.substr(0, rest.find('#'));
  std::string out(rest);
  if (out.empty() || out[0] != '/') out.insert(0, "/");
  return out;
}

// What the callbacks report. Shared with WinHTTP: the callback holds it alive through `keep`
// until the request handle has closed.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool sent = false;
  bool headers = false;
  bool available_done = false;
  DWORD available = 0;
  bool read_done = false;
  DWORD read_n = 0;
  bool written = false;
  DWORD error = 0;
  const char* failed_api = "";
  bool closing = false;
  std::shared_ptr<State> keep;

  // Buffers WinHTTP writes into or reads from after the caller may have given up.
  std::string body;
  std::vector<char> buf;
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD len) {
  auto* s = reinterpret_cast<State*>(context);
  if (!s) return;
  std::shared_ptr<State> drop;
  {
    std::lock_guard lk(s->mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: s->sent = true; break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: s->headers = true; break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        s->available_done = true;
        s->available = info && len >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        s->read_done = true;
        s->read_n = len;
        break;
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE: s->written = true; break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        auto* r = static_cast<WINHTTP_ASYNC_RESULT*>(info);
        s->error = r ? r->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        switch (r ? r->dwResult : 0) {
          case API_SEND_REQUEST: s->failed_api = "WinHttpSendRequest"; break;
          case API_RECEIVE_RESPONSE: s->failed_api = "WinHttpReceiveResponse"; break;
          case API_READ_DATA: s->failed_api = "WinHttpReadData"; break;
          case API_QUERY_DATA_AVAILABLE: s->failed_api = "WinHttpQueryDataAvailable"; break;
          case API_WRITE_DATA: s->failed_api = "WinHttpWriteData"; break;
          default: s->failed_api = "WinHTTP"; break;
        }
        break;
      }
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        s->closing = true;
        drop = std::move(s->keep);
        break;
      default: break;
    }
    s->cv.notify_all();
  }
  // drop releases the state, possibly its last reference, outside its lock.
}

class Request1 {
 public:
  Request1(HINTERNET session, const base::Context& ctx, std::string where)
      : session_(session), ctx_(ctx), where_(std::move(where)), s_(std::make_shared<State>()) {}

  ~Request1() { Close(); }

  Error Open(const base::URL& u, const std::string& method, const Request& req, std::chrono::milliseconds limit) {
    limit_ = limit;
    const bool https = u.scheme == "https";
    if (!https && u.scheme != "http") return Errorf("%s: unsupported scheme %q", where_, u.scheme);
    INTERNET_PORT port = https ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    if (!u.port.empty()) port = INTERNET_PORT(std::stoul(u.port));
    connect_ = WinHttpConnect(session_, Widen(u.host).c_str(), port, 0);
    if (!connect_) return Api("WinHttpConnect", GetLastError());
    std::string object = RawPathAndQuery(req.url);
    const DWORD flags =
        (https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    req_ = WinHttpOpenRequest(connect_, Widen(method).c_str(), Widen(object).c_str(), nullptr, WINHTTP_NO_REFERER,
                              WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!req_) return Api("WinHttpOpenRequest", GetLastError());
    // From here on WinHTTP reports to the state; it keeps it until the handle has closed.
    s_->keep = s_;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(s_.get());
    WinHttpSetOption(req_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    if (WinHttpSetStatusCallback(req_, OnStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK)
      return Api("WinHttpSetStatusCallback", GetLastError());
    DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(req_, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(req_, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    // The header limit bounds every wait for the server (some WinHTTP versions only report the
    // request as sent once the response head has come); our own clock bounds it too.
    const int limit_ms = int(std::min<int64_t>(limit.count(), INT32_MAX));
    WinHttpSetTimeouts(req_, 0, 60000, 30000, limit_ms);
    DWORD response_ms = DWORD(limit_ms);
    WinHttpSetOption(req_, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms, sizeof response_ms);
    for (const Header& h : req.headers) {
      const std::wstring line = WidenBytes(h.name + ": " + h.value);
      if (!WinHttpAddRequestHeaders(req_, line.c_str(), DWORD(line.size()), WINHTTP_ADDREQ_FLAG_ADD))
        return Api("WinHttpAddRequestHeaders", GetLastError());
    }
    State* raw = s_.get();
    hook_ = ctx_.OnDone([this, raw] {
      CloseSoon();
      std::lock_guard lk(raw->mu);
      raw->cv.notify_all();
    });
    return {};
  }

  // Sends the request and waits for the response head. A body from a source is written after the
  // head a piece at a time, through the state's buffer, which WinHTTP may read until the write
  // completes; it is never gathered whole.
  Error Exchange(Request& req) {
    const bool stream = bool(req.source);
    const uint64_t total = stream ? uint64_t(std::max<int64_t>(req.source_length, 0)) : req.body.size();
    if (total > UINT32_MAX) return Errorf("%s: a body of %d bytes is too large", where_, total);
    if (stream)
      s_->body.resize(size_t(std::min<uint64_t>(total, 512 << 10)));
    else
      s_->body = std::move(req.body);
    {
      std::lock_guard issue(issue_mu_);
      if (!req_) return CancelOr("WinHttpSendRequest");
      const DWORD n = stream ? 0 : DWORD(total);
      if (!WinHttpSendRequest(req_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, n ? s_->body.data() : WINHTTP_NO_REQUEST_DATA,
                              n, DWORD(total), reinterpret_cast<DWORD_PTR>(s_.get())))
        return Api("WinHttpSendRequest", GetLastError());
    }
    if (Error err = Await([](State& s) { return s.sent; }, std::nullopt)) return HeadError(err);
    for (uint64_t at = 0; stream && at < total;) {
      auto got = req.source(std::span<char>(s_->body.data(), size_t(std::min<uint64_t>(s_->body.size(), total - at))));
      if (got && (*got == 0 || at + *got > total)) got = Fail(Errorf("the body's source gave %d bytes", *got));
      if (!got) {
        CloseSoon();
        return Errorf("%s: %w", where_, got.error());
      }
      {
        std::lock_guard lk(s_->mu);
        s_->written = false;
      }
      {
        std::lock_guard issue(issue_mu_);
        if (!req_) return CancelOr("WinHttpWriteData");
        if (!WinHttpWriteData(req_, s_->body.data(), DWORD(*got), nullptr)) return Api("WinHttpWriteData", GetLastError());
      }
      if (Error err = Await([](State& s) { return s.written; }, std::nullopt)) return err;
      at += *got;
    }
    {
      std::lock_guard issue(issue_mu_);
      if (!req_) return CancelOr("WinHttpReceiveResponse");
      if (!WinHttpReceiveResponse(req_, nullptr)) return Api("WinHttpReceiveResponse", GetLastError());
    }
    return HeadError(Await([](State& s) { return s.headers; }, Clock::now() + limit_));
  }

  Result<Response> Head() {
    std::lock_guard issue(issue_mu_);
    if (!req_) return Fail(CancelOr("WinHttpQueryHeaders"));
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(req_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX))
      return Fail(Api("WinHttpQueryHeaders", GetLastError()));
    size = 0;
    WinHttpQueryHeaders(req_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(req_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
      return Fail(Api("WinHttpQueryHeaders", GetLastError()));
    raw.resize(size / sizeof(wchar_t));
    Response resp;
    resp.status = int(status);
    std::wstring_view rest = raw;
    bool first = true;
    while (!rest.empty()) {
      const size_t eol = rest.find(L"\r\n");
      std::wstring_view line = rest.substr(0, eol);
      rest = eol == std::wstring_view::npos ? std::wstring_view() : rest.substr(eol + 2);
      if (first) {  // the status line
        first = false;
        continue;
      }
      const size_t colon = line.find(L':');
      if (line.empty() || colon == std::wstring_view::npos) continue;
      std::wstring_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == L' ' || value.front() == L'\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == L' ' || value.back() == L'\t')) value.remove_suffix(1);
      resp.headers.Add(NarrowBytes(line.substr(0, colon)), NarrowBytes(value));
    }
    return resp;
  }

  // Asks how much has arrived, then reads only that: WinHTTP may serve a read from its buffer on
  // the calling thread and then wait there for more, where no cancellation reaches it.
  Result<size_t> Read(std::span<char> out) {
    if (out.empty()) return size_t(0);
    {
      std::lock_guard lk(s_->mu);
      s_->available_done = false;
      s_->available = 0;
    }
    {
      std::lock_guard issue(issue_mu_);
      if (!req_) return Fail(CancelOr("WinHttpQueryDataAvailable"));
      if (!WinHttpQueryDataAvailable(req_, nullptr)) return Fail(Api("WinHttpQueryDataAvailable", GetLastError()));
    }
    if (Error err = Await([](State& s) { return s.available_done; }, std::nullopt)) {
      if (!ctx_.Done()) CloseSoon();
      return Fail(err);
    }
    DWORD want = 0;
    {
      std::lock_guard lk(s_->mu);
      want = DWORD(std::min<size_t>({out.size(), size_t(s_->available), size_t(1) << 20}));
      if (want == 0) return size_t(0);  // the end of the body
      if (s_->buf.size() < want) s_->buf.resize(want);
      s_->read_done = false;
      s_->read_n = 0;
    }
    {
      std::lock_guard issue(issue_mu_);
      if (!req_) return Fail(CancelOr("WinHttpReadData"));
      if (!WinHttpReadData(req_, s_->buf.data(), want, nullptr)) return Fail(Api("WinHttpReadData", GetLastError()));
    }
    if (Error err = Await([](State& s) { return s.read_done; }, std::nullopt)) {
      if (!ctx_.Done()) CloseSoon();
      return Fail(err);
    }
    std::lock_guard lk(s_->mu);
    std::memcpy(out.data(), s_->buf.data(), s_->read_n);
    return size_t(s_->read_n);
  }

  Error CancelOr(const char* api) {
    if (ctx_.Done()) return Errorf("%s: %w", where_, ctx_.Err());
    return Errorf("%s: %s: the request was closed", where_, api);
  }

  void Close() {
    hook_.Reset();
    {
      std::lock_guard issue(issue_mu_);
      CloseHandleLocked();
    }
    if (connect_) {
      WinHttpCloseHandle(connect_);
      connect_ = nullptr;
    }
  }

  const std::string& where() const { return where_; }

 private:
  void CloseHandleLocked() {
    if (!req_) return;
    HINTERNET h = req_;
    req_ = nullptr;
    WinHttpCloseHandle(h);
  }

  // Closes the request handle without waiting: closing may wait for an operation in progress to
  // end, and the caller must not.
  void CloseSoon() {
    HINTERNET h = nullptr;
    {
      std::lock_guard issue(issue_mu_);
      h = std::exchange(req_, nullptr);
    }
    if (!h) return;
    try {
      std::thread([h] { WinHttpCloseHandle(h); }).detach();
    } catch (...) {
      WinHttpCloseHandle(h);  // no thread to spare: close here
    }
  }

  // The header wait's errors; WinHTTP's own timeout reads like ours.
  Error HeadError(Error err) {
    if (err && !ctx_.Done() && (s_->error == ERROR_WINHTTP_TIMEOUT || s_->error == WSAETIMEDOUT)) return Timeout();
    return err;
  }

  Error Timeout() const {
    return Errorf("%s: timed out waiting for the response headers (%d ms)", where_, int64_t(limit_.count()));
  }

  Error Api(const char* api, DWORD code) {
    if (ctx_.Done()) return Errorf("%s: %w", where_, ctx_.Err());
    return Errorf("%s: %s: %s", where_, api, SystemMessage(code));
  }

  // Waits until ready(state), an error callback, the end of the context or the deadline.
  template <class Ready>
  Error Await(Ready ready, std::optional<Clock::time_point> deadline) {
    std::unique_lock lk(s_->mu);
    for (;;) {
      if (ctx_.Done()) return Errorf("%s: %w", where_, ctx_.Err());
      if (s_->error) return Errorf("%s: %s: %s", where_, s_->failed_api, SystemMessage(s_->error));
      if (ready(*s_)) return {};
      if (s_->closing) return CancelOr("WinHTTP");
      if (deadline) {
        if (s_->cv.wait_until(lk, *deadline) == std::cv_status::timeout && !ready(*s_) && !s_->error &&
            !ctx_.Done()) {
          lk.unlock();
          CloseSoon();
          return Timeout();
        }
      } else {
        s_->cv.wait(lk);
      }
    }
  }

  HINTERNET session_;
  std::chrono::milliseconds limit_{0};
  base::Context ctx_;
  std::string where_;
  std::shared_ptr<State> s_;
  HINTERNET connect_ = nullptr;
  HINTERNET req_ = nullptr;
  std::mutex issue_mu_;  // orders the handle's closing against calls that use it
  base::Hook hook_;
};

class WinBody final : public Body {
 public:
  WinBody(std::unique_ptr<Request1> r, std::optional<uint64_t> length) : r_(std::move(r)), length_(length) {}

  Result<size_t> Read(std::span<char> out) override {
    if (!r_) return Fail(Errorf("read of a closed response body"));
    if (done_) return size_t(0);
    auto n = r_->Read(out);
    if (!n) return n;
    got_ += *n;
    if (*n == 0) {
      // WinHTTP may report a connection that ended early as the end of the body.
      if (length_ && got_ < *length_)
        return Fail(Errorf("%s: the connection ended after %d of %d bytes", r_->where(), got_, *length_));
      done_ = true;
    }
    return n;
  }

  void Close() override { r_.reset(); }

 private:
  std::unique_ptr<Request1> r_;
  std::optional<uint64_t> length_;
  uint64_t got_ = 0;
  bool done_ = false;
};

class WinClient final : public Client {
 public:
  explicit WinClient(ClientOptions o) : opts_(o) {
    session_ = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!session_)
      session_ = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (session_) {
      DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
      WinHttpSetOption(session_, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    }
  }
  ~WinClient() override {
    if (session_) WinHttpCloseHandle(session_);
  }

  Result<Response> Send(const base::Context& ctx, Request req) override {
    const std::string where = req.method + " " + req.url.substr(0, req.url.find('?'));
    if (ctx.Done()) return Fail(Errorf("%s: %w", where, ctx.Err()));
    if (!session_) return Fail(Errorf("%s: WinHttpOpen: %s", where, SystemMessage(GetLastError())));
    auto u = base::ParseURL(req.url);
    if (!u || u->host.empty()) return Fail(Errorf("%s: not an absolute URL", where));
    if (u->port.size() > 5 || (!u->port.empty() && std::stoul(u->port) > 65535))
      return Fail(Errorf("%s: bad port", where));
    auto r = std::make_unique<Request1>(session_, ctx, where);
    const auto limit = req.header_timeout.value_or(opts_.header_timeout);
    KLQ_TRY(r->Open(*u, req.method, req, limit));
    KLQ_TRY(r->Exchange(req));
    auto resp = r->Head();
    if (!resp) return resp;
    std::optional<uint64_t> length;
    const bool bodyless = req.method == "HEAD" || resp->status == 204 || resp->status == 304 ||
                          (resp->status >= 100 && resp->status < 200);
    if (!bodyless && !resp->headers.Has("Transfer-Encoding")) {
      std::string_view cl = resp->headers.Get("Content-Length");
      if (!cl.empty()) {
        uint64_t v = 0;
        bool ok = true;
        for (char c : cl) {
          if (c < '0' || c > '9') ok = false;
          v = v * 10 + uint64_t(c - '0');
        }
        if (ok) length = v;
      }
    }
    resp->body = std::make_unique<WinBody>(std::move(r), length);
    return resp;
  }

 private:
  ClientOptions opts_;
  HINTERNET session_ = nullptr;
};

}  // namespace

std::shared_ptr<Client> NewClient(ClientOptions options) { return std::make_shared<WinClient>(options); }

}  // namespace klq::net
