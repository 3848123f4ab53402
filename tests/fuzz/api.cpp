// The answers of every endpoint the client reads, through the API's own calls over a transport
// that answers with the fuzz input: devices, roots, changes, listings, usage, changed items,
// conflicts, downloads and both kinds of upload. Whatever the server says, a call returns a value
// or an error.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "deskclient/api.h"
#include "tests/fuzz/input.h"

namespace {

using namespace klq;

// Answers requests in turn from a list; past its end the transport fails.
class Answers final : public net::Client {
 public:
  std::deque<net::Response> list;
  base::Result<net::Response> Send(const base::Context&, net::Request req) override {
    if (req.url.empty() || req.method.empty()) std::abort();
    if (list.empty()) return base::Fail(base::New("connection refused"));
    net::Response r = std::move(list.front());
    list.pop_front();
    return r;
  }
};

// Sleeps end at once.
class Instant final : public base::Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  std::pair<base::Context, base::CancelFunc> WithTimeout(const base::Context& parent,
                                                         std::chrono::nanoseconds) override {
    return base::WithTimeout(parent, std::chrono::nanoseconds(0));
  }
};

// A file of zeros.
class Zeros final : public dc::LocalFile {
 public:
  explicit Zeros(int64_t size) : size_(size) {}
  base::Error Close() override { return {}; }
  base::Result<now> Now() override { return now{size_, 0}; }
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    if (offset >= size_) return size_t(0);
    size_t n = size_t(std::min<int64_t>(int64_t(buf.size()), size_ - offset));
    std::fill_n(buf.data(), n, '\0');
    return n;
  }

 private:
  int64_t size_;
};

// A body whose connection ends before it is whole: its text, then an error.
class Cut final : public net::Body {
 public:
  explicit Cut(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (at_ == s_.size()) return base::Fail(base::New("connection reset"));
    size_t n = std::min(buf.size(), s_.size() - at_);
    std::copy_n(s_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::string s_;
  size_t at_ = 0;
};

constexpr int kStatuses[] = {200, 200, 200, 204, 206, 401, 404, 409, 412, 416, 500, 503};

// Answers: each a status byte (its high bit: the body is cut short), optional headers
// ("H name: value" lines), then the body line.
void answers(fuzz::Input& in, Answers& to) {
  while (!in.empty() && to.list.size() < 32) {
    net::Response r;
    const uint8_t status = in.byte();
    r.status = kStatuses[(status & 0x7F) % std::size(kStatuses)];
    std::string line = in.line();
    while (line.starts_with("H ")) {
      auto colon = line.find(':');
      if (colon != std::string::npos)
        r.headers.Add(line.substr(2, colon - 2), line.substr(std::min(line.size(), colon + 2)));
      line = in.line();
    }
    if (status & 0x80)
      r.body = std::make_unique<Cut>(line);
    else
      r.body = std::make_unique<net::StringBody>(line);
    to.list.push_back(std::move(r));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t op = in.byte();
  auto http = std::make_shared<Answers>();
  Instant clock;
  dc::API api{.Base = "http://127.0.0.1:1", .Token = "t", .HTTP = http, .Waits = &clock};
  dc::Root root;
  root.Key = "r";
  root.Section = "shares";
  root.Dir = root.Feed = true;
  root.Perm = "write";
  root.Share = "s1";
  const auto ctx = base::Context::Background();
  const bool large = op & 0x80;
  answers(in, *http);
  switch (op % 11) {
    case 0:
      (void)api.ThisDevice(ctx);
      break;
    case 1:
      (void)api.Roots(ctx);
      break;
    case 2:
      (void)api.Changes(ctx, root, large ? "c" : "");
      break;
    case 3:
      (void)api.List(ctx, root, "a/b");
      break;
    case 4:
      // What the client shows of the answer, too.
      if (auto u = api.Usage(ctx); u && *u) {
        const int percent = (*u)->Percent();
        if (percent < 0 || percent > 100) std::abort();
        (void)(*u)->Text();
      }
      break;
    case 5:
      (void)api.Mkdir(ctx, root, "a");
      break;
    case 6:
      (void)api.Rename(ctx, root, "a", "b", "n1");
      break;
    case 7:
      (void)api.Trash(ctx, root, "a", "n1", "h");
      break;
    case 8: {
      dc::Change want;
      want.Size = 100;
      want.MTime = large ? 1700000000 : 0;
      if (auto body = api.Download(ctx, root, "a", want, 10, 20); body) (void)net::ReadAll(**body);
      break;
    }
    case 9:
    case 10: {
      // One request, or a session of a chunk and a bit.
      const int64_t bytes = op % 11 == 9 ? 1000 : dc::chunkSize + 10;
      Zeros file(bytes);
      dc::uploadRun run;
      (void)api.Upload(ctx, root, "a", file, bytes, run, dc::expect{.node = "n1"}, [] { return base::Error(); });
      break;
    }
  }
  return 0;
}
