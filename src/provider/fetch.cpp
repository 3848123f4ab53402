// Serving file contents: the platform's requests for the bytes of a placeholder are answered
// from the engine's downloads, in chunks of 1 MiB aligned to 4,096 bytes, six transfers at a time.
#include <algorithm>
#include <cstring>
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
  int64_t have = 0;  // bytes in buf, for the range from pos
  auto last = clock_.Now();
  // Passes the first n bytes of buf on and keeps the rest.
  auto put = [&](int64_t n) -> Error {
    CF_OPERATION_INFO h = header;
    CF_OPERATION_PARAMETERS p{};
    p.ParamSize = kTransferDataParamSize;
    p.TransferData.Buffer = buf.data();
    p.TransferData.Offset = pos;
    p.TransferData.Length = n;
    if (Error e = cfExecute(h, p)) return base::Make<rejected>(e);
    pos += n;
    have -= n;
    if (have > 0) std::memmove(buf.data(), buf.data() + n, size_t(have));
    last = clock_.Now();
    (void)cfCall("CfReportProviderProgress", [&] {
      return sys_->CfReportProviderProgress(header.ConnectionKey, f.key, f.to, pos);
    });  // best effort
    return {};
  };
  // What has arrived, in whole pages, so that a slow link still answers in time.
  auto pages = [&] { return have / kAlign * kAlign; };
  while (pos < f.to) {
    if (ctx.Done()) return ctx.Err();
    int64_t n = std::min(f.to - pos, kChunk);
    auto r = body->Read(std::span<char>(buf.data() + have, size_t(n - have)));
    if (!r || *r == 0) {
      // The pages that did arrive still count, so that a later attempt asks only for the rest.
      if (pages() > 0) KLQ_TRY(put(pages()));
      return r ? ErrShortRead : r.error();
    }
    have += int64_t(*r);
    if (have == n) {
      KLQ_TRY(put(n));
    } else if (pages() > 0 && clock_.Now() - last >= kPieceAfter) {
      KLQ_TRY(put(pages()));
    }
  }
  return {};
}

}  // namespace klq::provider
