// Serving file contents: the platform's requests for the bytes of a placeholder are answered
// from the engine's downloads, in chunks of 1 MiB aligned to 4,096 bytes, six transfers at a time.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "deskclient/api.h"
#include "provider/internal.h"
#include "winsys/error.h"

namespace klq::provider {

using namespace winsys;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kAlign = 4096;
constexpr int64_t kChunk = 1 << 20;
// The platform gives a request up after 60 seconds without an answer: a transfer that has waited
// this long for a whole chunk passes on the pages it has.
constexpr auto kPieceAfter = 10s;

// The platform refused the data of a transfer.
class rejected final : public base::ErrorValue {
 public:
  explicit rejected(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<Error> Causes() const override { return {err_}; }

 private:
  Error err_;
};

const Error ErrShortRead = base::New("unexpected EOF");

bool lastTry(const base::Context& ctx, const Error& err) {
  if (ctx.Done() || base::As<rejected>(err)) return true;
  if (base::Is(err, dc::ErrOtherVersion) || base::Is(err, dc::ErrNotSynced)) return true;
  const auto* s = base::As<dc::StatusError>(err);
  return s && s->Code >= 400 && s->Code <= 499;
}

NTSTATUS statusOf(const base::Context& ctx, const Error& err) {
  if (ctx.Done()) return STATUS_CLOUD_FILE_REQUEST_CANCELED;
  if (const auto* s = base::As<dc::StatusError>(err)) {
    if (s->Code == 401 || s->Code == 403) return STATUS_CLOUD_FILE_ACCESS_DENIED;
    if (s->Code != 0) return STATUS_CLOUD_FILE_UNSUCCESSFUL;
  }
  if (base::Is(err, dc::ErrOtherVersion) || base::Is(err, dc::ErrNotSynced)) return STATUS_CLOUD_FILE_UNSUCCESSFUL;
  return STATUS_CLOUD_FILE_NETWORK_UNAVAILABLE;
}

// Gives the pieces of one transfer to the platform on a thread of its own, so that the next piece
// downloads while the platform writes this one: the two take comparable time, and done in turn
// they add up. One piece at a time is in the platform's hands, in order; `pos` follows what it took.
class handOff {
 public:
  using Put = std::function<Error(const char* data, int64_t off, int64_t n)>;
  handOff(Put put, int64_t& pos) : put_(std::move(put)), pos_(pos), next_(pos) {}
  handOff(const handOff&) = delete;
  handOff& operator=(const handOff&) = delete;
  // A piece not yet begun is dropped: the transfer ends with the answer from pos.
  ~handOff() {
    {
      std::lock_guard l(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (t_.joinable()) t_.join();
  }

  // Passes the first n of the `have` bytes in buf on, once the piece before it has gone; buf then
  // holds the rest at its start. With here (the transfer's last piece), on the caller's thread.
  Error give(std::vector<char>& buf, int64_t have, int64_t n, bool here) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !busy_; });
    if (err_) return err_;
    int64_t off = next_;
    next_ += n;
    if (here || !started()) {
      l.unlock();
      Error e = put_(buf.data(), off, n);
      l.lock();
      if (e) return err_ = e;
      pos_ = off + n;
      if (have > n) std::memmove(buf.data(), buf.data() + n, size_t(have - n));
      return {};
    }
    if (piece_.size() < buf.size()) piece_.resize(buf.size());
    if (have > n) std::memcpy(piece_.data(), buf.data() + n, size_t(have - n));
    buf.swap(piece_);
    off_ = off;
    n_ = n;
    busy_ = true;
    cv_.notify_all();
    return {};
  }

  // Waits until the platform has every piece given; the first refusal.
  Error drain() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !busy_; });
    return err_;
  }

 private:
  bool started() {
    if (t_.joinable()) return true;
    try {
      t_ = std::thread([this] { run(); });
      return true;
    } catch (const std::system_error&) {
      return false;  // no thread to spare: the pieces go on the caller's thread
    }
  }

  void run() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return busy_ || quit_; });
      if (quit_) return;
      l.unlock();
      Error e = put_(piece_.data(), off_, n_);
      l.lock();
      if (e) err_ = e;
      else pos_ = off_ + n_;
      busy_ = false;
      cv_.notify_all();
    }
  }

  Put put_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t& pos_;
  int64_t next_;
  std::vector<char> piece_;  // the piece in the platform's hands
  int64_t off_ = 0, n_ = 0;
  bool busy_ = false;
  bool quit_ = false;
  Error err_;
  std::thread t_;
};

}  // namespace

void disk::onFetchData(const CF_CALLBACK_INFO& info, const CF_CALLBACK_PARAMETERS& params) {
  const auto& fd = params.FetchData;
  int64_t size = info.FileSize;
  int64_t start = fd.RequiredFileOffset, end = start + fd.RequiredLength;
  if (fd.OptionalLength > 0) {
    start = std::min(start, fd.OptionalFileOffset);
    end = std::max(end, fd.OptionalFileOffset + fd.OptionalLength);
  }
  if (fd.RequiredLength < 0 || end > size) end = size;
  start = std::max<int64_t>(start, 0);
  auto f = std::make_shared<fetch>();
  f->key = info.TransferKey;
  f->from = start / kAlign * kAlign;
  f->to = end >= size ? end : std::min((end + kAlign - 1) / kAlign * kAlign, size);
  // Nothing asked for inside the file: a page of it still answers the request.
  if (f->to <= f->from && f->from < size) f->to = std::min(f->from + kAlign, size);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  f->cancel = cancel;
  {
    base::Lock l(mu_);
    fetches_.insert(f);
  }
  std::string key = keyOf(info);
  CF_OPERATION_INFO header = op(info, CF_OPERATION_TYPE_TRANSFER_DATA);
  waiting_++;  // until the transfer has its place
  task(&transfers_, [this, ctx, f, key, header] { send(ctx, f, key, header); });
}

void disk::onCancelFetchData(const CF_CALLBACK_INFO& info, const CF_CALLBACK_PARAMETERS& params) {
  int64_t off = params.Cancel.FetchData.FileOffset, len = params.Cancel.FetchData.Length;
  base::Lock l(mu_);
  for (auto& f : fetches_)
    if (f->key == info.TransferKey && (len <= 0 || (f->from < off + len && off < f->to))) f->cancel();
}

// Every 15 seconds, a progress report for each transfer that has not ended.
void disk::progress() {
  for (;;) {
    auto [tick, done] = clock_.WithTimeout(ctx_, 15s);
    tick.Wait();
    done();
    if (ctx_.Done()) return;
    std::vector<std::shared_ptr<fetch>> now;
    {
      base::Lock l(mu_);
      now.assign(fetches_.begin(), fetches_.end());
    }
    int64_t conn = conn_.load();
    for (auto& f : now)
      (void)cfCall("CfReportProviderProgress",
                   [&] { return sys_->CfReportProviderProgress(conn, f->key, f->to, f->from); });  // best effort
  }
}

void disk::send(base::Context ctx, std::shared_ptr<fetch> f, std::string key, CF_OPERATION_INFO header) {
  int64_t pos = f->from;
  Error err;
  if (f->from >= f->to) {
    // The request lies past the end of the file: there is nothing to give, so it fails at once
    // instead of waiting for the platform's timeout.
    err = base::Errorf("nothing to send from %d, the file has %d bytes", f->from, f->to);
    waiting_--;
  } else {
    err = attempts(ctx, key, header, pos, *f);
  }
  if (err) {
    NTSTATUS status = f->from >= f->to ? STATUS_CLOUD_FILE_INVALID_REQUEST : statusOf(ctx, err);
    if (!ctx.Done()) {
      base::Logf("fetch %s at %d: %v", key, pos, err);
      nudge();
    }
    CF_OPERATION_PARAMETERS p{};
    p.ParamSize = kTransferDataParamSize;
    p.TransferData.CompletionStatus = status;
    p.TransferData.Offset = pos;
    p.TransferData.Length = f->from >= f->to ? kAlign : f->to - pos;
    (void)cfExecute(header, p);  // the platform fails the reads either way
  }
  f->cancel();
  base::Lock l(mu_);
  fetches_.erase(f);
}

Error disk::attempts(const base::Context& ctx, const std::string& key, const CF_OPERATION_INFO& header, int64_t& pos,
                     const fetch& f) {
  Error room = slot_.Send(ctx, 0);
  waiting_--;
  KLQ_TRY(room);
  struct permit {
    base::Queue<int>& q;
    ~permit() { (void)q.TryRecv(); }
  } given{slot_};
  Error err;
  for (int i = 0; i < 4; i++) {
    if (i > 0) KLQ_TRY(clock_.Sleep(ctx, std::chrono::seconds(i)));
    err = stream(ctx, key, header, pos, f);
    if (!err) return {};
    if (lastTry(ctx, err)) return err;
  }
  return err;
}

Error disk::stream(const base::Context& ctx, const std::string& key, const CF_OPERATION_INFO& header, int64_t& pos,
                   const fetch& f) {
  if (pos >= f.to) return {};
  auto eng = engine();
  if (!eng) return dc::ErrNotSynced;
  KLQ_TRY_ASSIGN(std::unique_ptr<net::Body> body, eng->Open(ctx, key, pos, f.to - pos));
  struct closer {
    net::Body& b;
    ~closer() { b.Close(); }
  } closing{*body};
  std::vector<char> buf(kChunk);
  int64_t at = pos;   // the offset of buf's first byte
  int64_t have = 0;   // bytes in buf
  auto last = clock_.Now();
  handOff out(
      [&](const char* data, int64_t off, int64_t n) -> Error {
        CF_OPERATION_INFO h = header;
        CF_OPERATION_PARAMETERS p{};
        p.ParamSize = kTransferDataParamSize;
        p.TransferData.Buffer = data;
        p.TransferData.Offset = off;
        p.TransferData.Length = n;
        if (Error e = cfExecute(h, p)) return base::Make<rejected>(e);
        (void)cfCall("CfReportProviderProgress", [&] {
          return sys_->CfReportProviderProgress(header.ConnectionKey, f.key, f.to, off + n);
        });  // best effort
        return {};
      },
      pos);
  // Passes the first n bytes of buf on and keeps the rest.
  auto put = [&](int64_t n, bool here) -> Error {
    KLQ_TRY(out.give(buf, have, n, here || at + n >= f.to));
    at += n;
    have -= n;
    last = clock_.Now();
    return {};
  };
  // What has arrived, in whole pages, so that a slow link still answers in time.
  auto pages = [&] { return have / kAlign * kAlign; };
  while (at < f.to) {
    if (ctx.Done()) return ctx.Err();
    int64_t n = std::min(f.to - at, kChunk);
    auto r = body->Read(std::span<char>(buf.data() + have, size_t(n - have)));
    if (!r || *r == 0) {
      // The pages that did arrive still count, so that a later attempt asks only for the rest.
      KLQ_TRY(out.drain());
      if (pages() > 0) KLQ_TRY(put(pages(), true));
      return r ? ErrShortRead : r.error();
    }
    have += int64_t(*r);
    if (have == n) {
      KLQ_TRY(put(n, false));
    } else if (pages() > 0 && clock_.Now() - last >= kPieceAfter) {
      KLQ_TRY(put(pages(), false));
    }
  }
  return out.drain();
}

}  // namespace klq::provider
