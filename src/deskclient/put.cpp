// File transfers: ranged downloads and uploads, in one request or through a resumable session.
#include <algorithm>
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

std::string API::sessionID(std::string_view token, std::string_view query, std::string_view hash) {
  base::Sha256 h;
  h.Update(token);
  h.Update(std::string_view("\0", 1));
  h.Update(query);
  h.Update(std::string_view("\0", 1));
  h.Update(hash);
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

Result<std::optional<Change>> API::Upload(const Context& ctx, const Root& root, const std::string& path,
                                          LocalFile& file, int64_t size, const std::string& hash, const expect& pre,
                                          const std::function<Error()>& check) const {
  if (size < 0) return base::Fail(base::Errorf("upload %s: bad size %d", path, size));
  if (!HTTP) return base::Fail(base::New("no HTTP client"));
  net::Values q = sectionQuery(root);
  q.Add("path", path);

  // Chunk requests always carry Authorization and name their body as bytes.
  auto send = [&](std::string body) -> Result<net::Response> {
    net::Request req;
    req.method = "POST";
    req.url = url("/api/upload", q);
    req.headers.Add("User-Agent", "klq-client");
    req.headers.Add("Authorization", "Bearer " + Token);
    req.headers.Add("Content-Type", "application/octet-stream");
    for (const auto& h : pre.headers()) req.headers.Add(h.name, h.value);
    req.body = std::move(body);
    return HTTP->Send(ctx, std::move(req));
  };

  if (size <= chunkSize) {
    std::string buf(size_t(size), '\0');
    KLQ_TRY(readChunk(file, buf, 0));
    if (check)
      KLQ_TRY(check());
    KLQ_TRY_ASSIGN(auto resp, send(std::move(buf)));
    return result(std::move(resp));
  }

  q.Add("upload", sessionID(Token, q.Encode(), hash));
  q.Add("total", base::Sprintf("%d", size));

  // Discards the session, also when ctx has ended; the answer does not matter.
  auto cancel = [&] {
    auto [c, stop] = base::WithTimeout(Context::Background(), 10s);
    if (auto resp = do_(c, "DELETE", "/api/upload", q, {}, std::nullopt)) resp->body->Close();
    stop();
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

  int j = 0;
  std::string buf;
  for (;;) {
    int64_t len = std::min<int64_t>(chunkSize, size - o);
    int64_t end = o + len;
    buf.assign(size_t(len), '\0');
    Error err = readChunk(file, buf, o);
    if (!err && end == size && check) err = check();
    if (err) {
      cancel();
      return base::Fail(err);
    }
    q.Set("offset", base::Sprintf("%d", o));
    if (end == size)
      q.Set("final", "1");
    else
      q.Remove("final");

    auto resp = send(std::move(buf));
    if (resp && resp->status == 409) {
      std::optional<int64_t> n;
      if (auto body = net::ReadAll(*resp->body, 65536))
        if (auto b = base::Parse(*body); b && b->is_object()) n = intAt(*b, "offset");
      resp->body->Close();
      if (n && *n >= 0 && *n <= size) {
        if (++j > offsetCorrections) {
          cancel();
          return base::Fail(tr::Error("загрузка не продвигается"));
        }
        o = *n;
        continue;
      }
      resp = base::Fail(tr::Error("загрузка занята"));
    }
    if (resp) {
      if (end == size || resp->status != 200) return result(std::move(*resp));
      resp->body->Close();
      j = 0;
      o = end;
      continue;
    }
    // A failed attempt: the same chunk again after a growing wait, unless the caller gave up.
    if (ctx.Done()) return base::Fail(resp.error());
    if (++j > errorRetries) return base::Fail(resp.error());
    base::Clock& clock = Waits ? *Waits : base::RealClock();
    KLQ_TRY(clock.Sleep(ctx, std::chrono::seconds(j)));
  }
}

}  // namespace klq::dc
