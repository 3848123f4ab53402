// File transfers: ranged downloads and uploads, in one request or through a resumable session.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/httpdate.h"
#include "base/json.h"
#include "base/clock.h"
#include "deskclient/api.h"
#include "tr/tr.h"

namespace klq::dc {

using nlohmann::json;
using namespace std::chrono_literals;

Result<size_t> ctxReader::ReadAt(std::span<char> buf, int64_t offset) {
  KLQ_TRY(ctx_.Err());
  return inner_.ReadAt(buf, offset);
}

std::string API::sessionID(std::string_view token, std::string_view query, const upload& session) {
  base::Sha256 h;
  h.Update(token);
  h.Update(std::string_view("\0", 1));
  h.Update(query);
  h.Update(std::string_view("\0", 1));
  h.Update(base::Sprintf("%d %d ", session.Size, session.MTime));
  h.Update(session.ID);
  return base::HexEncode(base::DigestBytes(h.Final()).substr(0, 16));
}

Result<std::unique_ptr<net::Body>> API::Download(const Context& ctx, const Root& root, const std::string& path,
                                                 const Change& want, int64_t offset, int64_t length) const {
  if (offset < 0 || length <= 0 || offset > INT64_MAX - length)
    return base::Fail(base::Errorf("download %s: bad range %d+%d", path, offset, length));
  net::Values q = sectionQuery(root);
  q.Add("path", path);
  int64_t last = offset + length - 1;
  net::Headers h;
  h.Add("Range", base::Sprintf("bytes=%d-%d", offset, last));
  if (!want.Hash.empty()) h.Add("If-Match", "\"" + want.Hash.str() + "\"");
  KLQ_TRY_ASSIGN(auto resp, do_(ctx, "GET", "/api/download", q, h, std::nullopt));
  switch (resp.status) {
    case 206: {
      bool same = resp.headers.Get("Content-Range") == base::Sprintf("bytes %d-%d/%d", offset, last, want.Size);
      if (same && want.Hash.empty() && want.MTime > 0) {
        if (auto t = base::ParseHTTPDate(resp.headers.Get("Last-Modified")); t && *t != want.MTime) same = false;
      }
      if (!same) {
        resp.body->Close();
        return base::Fail(ErrOtherVersion);
      }
      return std::move(resp.body);
    }
    case 412:
    case 416:
      resp.body->Close();
      return base::Fail(ErrOtherVersion);
    default:
      return base::Fail(failed(resp));
  }
}

namespace {

// An integer member; values above the int64 range read as its largest value.
std::optional<int64_t> intAt(const json& j, const char* key) {
  const json* v = base::Find(j, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return int64_t(std::min<uint64_t>(v->get<uint64_t>(), uint64_t(INT64_MAX)));
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

// Reads exactly buf.size() bytes at offset; a file that ends early is in use by someone else.
Error readChunk(LocalFile& file, std::span<char> buf, int64_t offset) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = file.ReadAt(buf.subspan(got), offset + int64_t(got));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) return ErrInUse;
      return n.error();
    }
    if (*n == 0) return ErrInUse;
    got += *n;
  }
  return {};
}

}  // namespace

// A file is hashed a piece of this size at a time.
constexpr size_t kHashPiece = 1 << 20;

namespace {

// Hashing costs about as much as sending, so the hash goes on beside the sending: on a thread of
// its own, this reads the file from `from` to its end a piece at a time (from the system's cache,
// so that one chunk stays all that an upload holds) and keeps the digest at every checkpoint
// (from + k * step), where a session's record may be taken.
class hashAhead {
 public:
  hashAhead(LocalFile& f, base::Sha256 h, int64_t from, int64_t size, int64_t step)
      : f_(f), h_(std::move(h)), pos_(from), from_(from), size_(size), step_(step), t_([this] { run(); }) {}
  ~hashAhead() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    t_.join();
  }
  // The digest of the bytes before `at` if at is a checkpoint the hash has passed; with wait, once
  // the hash has passed it.
  std::optional<std::string> sumAt(int64_t at, bool wait) {
    std::unique_lock g(mu_);
    if (wait) moved_.wait(g, [&] { return pos_ >= at || err_ || stop_; });
    auto it = sums_.find(at);
    if (it == sums_.end()) return std::nullopt;
    std::string sum = it->second;
    sums_.erase(sums_.begin(), std::next(it));
    return sum;
  }
  // The content hash, once every byte was read.
  Result<std::string> whole() {
    std::unique_lock g(mu_);
    moved_.wait(g, [&] { return pos_ >= size_ || err_; });
    if (err_) return base::Fail(err_);
    return whole_;
  }
  Error error() {
    std::lock_guard g(mu_);
    return err_;
  }

 private:
  void run() {
    std::vector<char> piece(kHashPiece);
    for (int64_t pos = pos_; pos < size_;) {
      {
        std::lock_guard g(mu_);
        if (stop_) return;
      }
      int64_t next = from_ + ((pos - from_) / step_ + 1) * step_;  // the next checkpoint
      std::span<char> p(piece.data(), size_t(std::min({int64_t(piece.size()), next - pos, size_ - pos})));
      Error err = readChunk(f_, p, pos);
      if (!err) h_.Update(p.data(), p.size());
      pos += int64_t(p.size());
      std::lock_guard g(mu_);
      if (err) {
        err_ = err;
      } else {
        pos_ = pos;
        if (pos == size_) whole_ = base::HexDigest(h_.Final());
        else if (pos == next) sums_[pos] = base::HexDigest(h_.Sum());
      }
      moved_.notify_all();
      if (err) return;
    }
  }

  LocalFile& f_;
  base::Sha256 h_;
  std::mutex mu_;
  std::condition_variable moved_;
  int64_t pos_;  // the bytes before it are hashed
  const int64_t from_, size_, step_;
  std::map<int64_t, std::string> sums_;
  std::string whole_;
  Error err_;
  bool stop_ = false;
  std::thread t_;  // last: it starts once everything above is there
};

}  // namespace

Result<std::optional<Change>> API::Upload(const Context& ctx, const Root& root, const std::string& path,
                                          LocalFile& file, int64_t size, uploadRun& run, const expect& pre,
                                          const std::function<Error()>& check) const {
  run.Hash.clear();
  run.Over = false;
  if (size < 0) return base::Fail(base::Errorf("upload %s: bad size %d", path, size));
  if (!HTTP) return base::Fail(base::New("no HTTP client"));
  net::Values q = sectionQuery(root);
  q.Add("path", path);

  // Chunk requests always carry Authorization and name their body as bytes. The body is read from
  // the file as it goes out, a piece at a time into the transport's own buffer, so that no chunk
  // is staged in memory and sending starts with the first piece; `seen` gets every piece in
  // order, and `last` runs right before the chunk's last bytes are handed over. A read or `last`
  // that fails ends the request, and that error (in srcErr) is what the attempt returns.
  Error srcErr;
  auto send = [&](const net::Values& query, int64_t from, int64_t len,
                  const std::function<void(std::string_view)>& seen,
                  const std::function<Error()>& last) -> Result<net::Response> {
    srcErr = {};
    if (len == 0 && last) {
      if ((srcErr = last())) return base::Fail(srcErr);
    }
    net::Request req;
    req.method = "POST";
    req.url = url("/api/upload", query);
    req.headers.Add("User-Agent", "klq-client");
    req.headers.Add("Authorization", "Bearer " + Token);
    req.headers.Add("Content-Type", "application/octet-stream");
    for (const auto& h : pre.headers()) req.headers.Add(h.name, h.value);
    req.source_length = len;
    req.source = [&, seen, last, at = from, end = from + len](std::span<char> out) mutable -> Result<size_t> {
      auto n = file.ReadAt(out.first(size_t(std::min<int64_t>(int64_t(out.size()), end - at))), at);
      if (!n) srcErr = base::Is(n.error(), base::ErrEOF) ? ErrInUse : n.error();
      else if (*n == 0) srcErr = ErrInUse;  // the file ends early: someone else is at it
      if (srcErr) return base::Fail(srcErr);
      if (seen) seen(std::string_view(out.data(), *n));
      at += int64_t(*n);
      if (at == end && last && (srcErr = last())) return base::Fail(srcErr);
      return *n;
    };
    auto resp = HTTP->Send(ctx, std::move(req));
    if (srcErr) return base::Fail(srcErr);
    return resp;
  };

  if (size <= chunkSize) {
    run.Over = true;
    base::Sha256 h;
    KLQ_TRY_ASSIGN(
        auto resp, send(q, 0, size, [&](std::string_view piece) { h.Update(piece); },
                        [&]() -> Error {
                          run.Hash = base::HexDigest(h.Final());
                          return check ? check() : Error();
                        }));
    return result(std::move(resp));
  }

  upload& s = run.Session;
  s.Size = size;
  q.Add("upload", sessionID(Token, q.Encode(), s));
  q.Add("total", base::Sprintf("%d", size));

  // Discards the session, also when ctx has ended; the answer does not matter.
  auto cancel = [&] {
    auto [c, stop] = base::WithTimeout(Context::Background(), 10s);
    if (auto resp = do_(c, "DELETE", "/api/upload", q, {}, std::nullopt)) resp->body->Close();
    stop();
    s.At = 0;
    s.Sum.clear();
  };
  // A file that could not be read or changed ends its session; a caller that gave up leaves it.
  auto fail = [&](Error err) {
    if (!(ctx.Done() && base::Is(err, ctx.Err()))) {
      cancel();
      run.Over = true;
    }
    return base::Fail(std::move(err));
  };

  // The bytes before `hashed` are in h: those the server holds already are read into it first.
  base::Sha256 h;
  int64_t hashed = 0;
  std::vector<char> piece(kHashPiece);
  auto hashTo = [&](int64_t to) -> Error {
    while (hashed < to) {
      std::span<char> p(piece.data(), size_t(std::min<int64_t>(int64_t(piece.size()), to - hashed)));
      KLQ_TRY(readChunk(file, p, hashed));
      h.Update(p.data(), p.size());
      hashed += int64_t(p.size());
    }
    return {};
  };

  KLQ_TRY_ASSIGN(auto state, get(ctx, "/api/upload", q));
  int64_t o = 0;
  {
    auto j = base::Parse(state);
    if (!j) return base::Fail(base::Errorf("upload: %w", j.error()));
    if (!j->is_object()) return base::Fail(base::New("upload: the session answer is not a JSON object"));
    // Never before the start, never past the end.
    o = std::clamp<int64_t>(intAt(*j, "offset").value_or(0), 0, size);
  }
  if (o > 0) {
    // What the server holds is taken up only when it is known to be this file's first bytes: the
    // file may have changed while its size and time stayed, or the session stand elsewhere than
    // the engine last knew. Otherwise it goes, and the file is sent from its start.
    bool ours = o == s.At && !s.Sum.empty();
    if (ours) {
      if (Error err = hashTo(o)) return fail(err);
      ours = base::HexDigest(h.Sum()) == s.Sum;
    }
    if (!ours) {
      cancel();
      h = base::Sha256();
      hashed = o = 0;
    }
  }

  // The hash goes on from here beside the sending. The digest at the end of every chunk the server
  // stores becomes the session's record as soon as the hash has passed it.
  std::string done = hashed == size ? base::HexDigest(h.Sum()) : "";
  hashAhead ahead(file, std::move(h), hashed, size, chunkSize);
  int64_t stored = 0;  // the end of the last chunk stored whose digest is not noted yet
  auto note = [&](bool wait) {
    if (!stored) return;
    if (auto sum = ahead.sumAt(stored, wait)) {
      s.At = stored;
      s.Sum = std::move(*sum);
      if (run.Stored) run.Stored(s);
      stored = 0;
    } else if (wait) {
      stored = 0;  // not a checkpoint (the session went elsewhere): the last record stands
    }
  };

  // Right before the final chunk's last bytes go: every byte is read and the hash known before the
  // server makes the file, and the file is still the one hashed.
  auto lastBytes = [&]() -> Error {
    if (run.Hash.empty()) {
      if (!done.empty()) {
        run.Hash = done;
      } else {
        KLQ_TRY_ASSIGN(run.Hash, ahead.whole());
      }
    }
    return check ? check() : Error();
  };

  int j = 0;
  for (;;) {
    note(false);
    int64_t len = std::min<int64_t>(chunkSize, size - o);
    int64_t end = o + len;
    if (Error err = ahead.error()) return fail(err);
    // The query takes the chunk's place once its bytes could be read: a session ended by a read or
    // by check is cancelled with the query as it stood before.
    net::Values at = q;
    at.Set("offset", base::Sprintf("%d", o));
    if (end == size)
      at.Set("final", "1");
    else
      at.Remove("final");

    auto resp = send(at, o, len, nullptr, end == size ? std::function<Error()>(lastBytes) : nullptr);
    if (!resp && srcErr) return fail(srcErr);
    q = std::move(at);
    if (resp && resp->status == 409) {
      std::optional<int64_t> n;
      if (auto body = net::ReadAll(*resp->body, 65536))
        if (auto b = base::Parse(*body); b && b->is_object()) n = intAt(*b, "offset");
      resp->body->Close();
      if (n && *n >= 0 && *n <= size) {
        if (++j > offsetCorrections) return fail(tr::Error("загрузка не продвигается"));
        o = *n;
        continue;
      }
      resp = base::Fail(tr::Error("загрузка занята"));
    }
    if (resp) {
      if (end == size || resp->status != 200) {
        run.Over = end == size && resp->status / 100 == 2;
        if (!run.Over) note(true);
        return result(std::move(*resp));
      }
      resp->body->Close();
      j = 0;
      o = end;
      stored = end;
      continue;
    }
    // A failed attempt: the same chunk again after a growing wait, unless the caller gave up.
    if (ctx.Done()) {
      note(false);
      return base::Fail(resp.error());
    }
    if (++j > errorRetries) {
      note(true);  // the session stays: what the server holds is noted, to be taken up later
      return base::Fail(resp.error());
    }
    base::Clock& clock = Waits ? *Waits : base::RealClock();
    KLQ_TRY(clock.Sleep(ctx, std::chrono::seconds(j)));
  }
}

}  // namespace klq::dc
