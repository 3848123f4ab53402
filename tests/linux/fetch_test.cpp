// A placeholder's content as it streams in, without a mount: the download is let through by the
// test piece by piece, so that what is in memory and what is in the cache file at each read is
// known.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "deskclient/records.h"
#include "linux/folder.h"
#include "linux/internal.h"
#include "support/eventually.h"

namespace klq::linux::testing {
namespace {

namespace fs = std::filesystem;
using klq::testing::eventually;

// Bytes that never repeat at a piece's distance: a misplaced range shows.
std::string noise(size_t n) {
  std::mt19937 r(7);
  std::string s(n, '\0');
  for (auto& c : s) c = char(r());
  return s;
}

// Equal bytes, or where they first differ (binary content is not printed).
::testing::AssertionResult same(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  return ::testing::AssertionFailure() << got.size() << " bytes against " << want.size() << ", first differing at "
                                       << i;
}

// The server's side of one file: the download from the start goes only as far as the test allows,
// ranges from elsewhere go at once.
class gated final : public dc::FolderEngine {
 public:
  explicit gated(std::string data) : data_(std::move(data)) {}

  // Lets the download go up to byte n.
  void allow(size_t n) {
    {
      std::lock_guard l(m_);
      allowed_ = std::min(n, data_.size());
    }
    cv_.notify_all();
  }
  // The download fails with err once it reaches what is allowed.
  void failThere(Error err) {
    {
      std::lock_guard l(m_);
      fail_ = std::move(err);
    }
    cv_.notify_all();
  }

  Result<std::unique_ptr<net::Body>> Open(const base::Context& ctx, const std::string&, int64_t offset,
                                          int64_t length) override {
    {
      std::lock_guard l(m_);
      opens_.push_back(offset);
    }
    return std::unique_ptr<net::Body>(new body(*this, ctx, size_t(offset), size_t(offset + length)));
  }
  // Where the downloads began.
  std::vector<int64_t> opens() {
    std::lock_guard l(m_);
    return opens_;
  }
  std::pair<dc::Loaded, Error> Load(const base::Context&, const std::string&) override { return {}; }
  std::vector<std::string> Gave(const std::string&) override { return {}; }
  void Touch(const std::vector<std::string>&) override {}
  void Came(const std::vector<std::string>&) override {}
  bool Holds(const std::string&, const std::string&) override { return false; }
  std::optional<int64_t> FileSize(const std::string&) override { return std::nullopt; }
  std::vector<std::string> Paths() override { return {}; }
  void TouchAll() override {}
  bool Allow(const dc::Departure&) override { return true; }

 private:
  class body final : public net::Body {
   public:
    body(gated& g, base::Context ctx, size_t at, size_t end)
        : g_(g), ctx_(std::move(ctx)), at_(at), end_(end), gated_(at == 0) {}
    Result<size_t> Read(std::span<char> buf) override {
      std::unique_lock l(g_.m_);
      auto allowed = [&] { return gated_ ? g_.allowed_ : end_; };
      while (at_ < end_ && allowed() <= at_ && !g_.fail_ && !ctx_.Done())
        g_.cv_.wait_for(l, std::chrono::milliseconds(5));
      if (ctx_.Done()) return base::Fail(ctx_.Err());
      if (at_ >= end_) return size_t(0);
      if (allowed() <= at_) return base::Fail(g_.fail_);
      // Odd-sized parts, as a network gives them.
      size_t n = std::min({buf.size(), allowed() - at_, end_ - at_, size_t(70001)});
      std::memcpy(buf.data(), g_.data_.data() + at_, n);
      at_ += n;
      return n;
    }
    void Close() override {}

   private:
    gated& g_;
    base::Context ctx_;
    size_t at_, end_;
    bool gated_;
  };

  const std::string data_;
  std::mutex m_;
  std::condition_variable cv_;
  size_t allowed_ = 0;
  Error fail_;
  std::vector<int64_t> opens_;
};

class FetchTest : public ::testing::Test {
 protected:
  fs::path dir;
  std::shared_ptr<Folder> folder;
  std::shared_ptr<gated> eng;
  std::string data;

  void start(size_t size) {
    dir = fs::temp_directory_path() / ("klq-fetch-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto f = Folder::Open((dir / "cache").string(), "");
    ASSERT_TRUE(f) << f.error().Message();
    folder = *f;
    data = noise(size);
    eng = std::make_shared<gated>(data);
    folder->connect(eng);
    dc::Entry e;
    e.Key = "k1";
    e.Name = "big.bin";
    e.Size = int64_t(size);
    e.MTime = 1700000000;
    e.Write = true;
    auto errs = folder->Create("", {e});
    ASSERT_FALSE(errs[0]) << errs[0].Message();
  }
  void TearDown() override {
    if (eng) eng->allow(SIZE_MAX);
    if (folder) folder->disconnect();
    folder.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Folder::handle* openIt() {
    Folder::handle* h = nullptr;
    EXPECT_EQ(folder->open(Caller{}, "big.bin", O_RDONLY, &h), 0);
    return h;
  }
  static std::string bytesOf(const Folder::span& s) {
    std::string out;
    for (auto& v : s.mem) out.append(static_cast<const char*>(v.iov_base), v.iov_len);
    return out;
  }
  std::string cacheFile() {
    std::ifstream in(dir / "cache" / "big.bin", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(FetchTest, ReadsOfAStreamingFileAreAnsweredFromMemoryAtEveryOffsetAndTheCacheFileEndsComplete) {
  const size_t size = (5 << 20) + 12345;
  ASSERT_NO_FATAL_FAILURE(start(size));
  Folder::handle* h = openIt();
  ASSERT_TRUE(h && h->fetch);
  // The last piece held back: the fetch is not over while the rest is read. (A piece is answered
  // once it is whole.)
  const size_t tail = 12345;
  eng->allow(size - tail);

  // Sizes that cross the pieces' edges at ever other places.
  const size_t sizes[] = {1, 4095, 4096, 131072, 65537, (1 << 20) + 3, 999};
  int64_t off = 0;
  for (int i = 0; off < int64_t(size - tail); i++) {
    size_t n = std::min(sizes[i % std::size(sizes)], size_t(int64_t(size - tail) - off));
    Folder::span s;
    ASSERT_EQ(folder->locate(h, n, off, &s), 0) << "at " << off;
    ASSERT_FALSE(s.mem.empty()) << "at " << off << ": the download's pieces are all still in memory";
    ASSERT_TRUE(same(bytesOf(s), data.substr(size_t(off), n))) << "at " << off << ", " << n << " bytes";
    off += int64_t(n);
  }

  // A reply still being sent when the download ends keeps its bytes until it is written.
  Folder::span sending;
  ASSERT_EQ(folder->locate(h, 200000, 1 << 20, &sending), 0);
  eng->allow(size);
  char last[tail + 100];
  EXPECT_EQ(folder->read(h, last, sizeof(last), int64_t(size - tail)), long(tail));
  EXPECT_TRUE(same(std::string(last, tail), data.substr(size - tail)));
  ASSERT_TRUE(eventually([&] { return folder->describe("big.bin").find(" here") != std::string::npos; }));
  EXPECT_TRUE(same(bytesOf(sending), data.substr(1 << 20, 200000)));
  sending = {};

  EXPECT_TRUE(same(cacheFile(), data));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "cache" / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000) << "the placed time, not the last write's";
  Folder::span after;
  ASSERT_EQ(folder->locate(h, 4096, 0, &after), 0);
  EXPECT_TRUE(after.mem.empty()) << "a complete file is read from the cache file";
  EXPECT_EQ(folder->release(Caller{}, "big.bin", h), 0);
}

TEST_F(FetchTest, MemoryStaysWithinTheWindowAndAPieceBeingSentIsNotReused) {
  const size_t size = size_t(kFetchWindow + 4) << 20;
  ASSERT_NO_FATAL_FAILURE(start(size));
  Folder::handle* h = openIt();
  ASSERT_TRUE(h && h->fetch);
  eng->allow(1 << 20);
  Folder::span first;
  ASSERT_EQ(folder->locate(h, 4096, 0, &first), 0);
  ASSERT_FALSE(first.mem.empty());
  // Everything may come now, but the oldest piece is pinned by a reply: the download waits for
  // room rather than taking it, or growing.
  eng->allow(size);
  const auto& f = *h->fetch;
  // Once all it received is written, only the pinned piece could make room: the download waits
  // then, or goes on where the pin is not respected.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(h->fetch->m);
    return f.waitingAt == f.got || f.got > int64_t(kFetchWindow) << 20 || f.done;
  }));
  {
    std::lock_guard l(h->fetch->m);
    EXPECT_EQ(f.got, int64_t(kFetchWindow) << 20);
    EXPECT_LE(f.made, kFetchWindow);
    EXPECT_FALSE(f.done);
  }
  EXPECT_TRUE(same(bytesOf(first), data.substr(0, 4096)));
  first = {};
  ASSERT_TRUE(eventually([&] { return folder->describe("big.bin").find(" here") != std::string::npos; }));
  EXPECT_TRUE(same(cacheFile(), data));
  EXPECT_EQ(folder->release(Caller{}, "big.bin", h), 0);
}

TEST_F(FetchTest, AReadFarAheadOfTheStreamDownloadsItsOwnRange) {
  const size_t size = 27 << 20;
  ASSERT_NO_FATAL_FAILURE(start(size));
  Folder::handle* h = openIt();
  ASSERT_TRUE(h && h->fetch);
  eng->allow(1 << 20);
  // A seek far past the stream, and reads on from there to the end (over the edges of the
  // ranges), while the stream stays near the start.
  std::string got;
  const int64_t at = (20 << 20) + 4321;
  for (int64_t off = at; off < int64_t(size); off += 300000) {
    char buf[300000];
    long n = folder->read(h, buf, sizeof(buf), off);
    ASSERT_GT(n, 0) << "at " << off;
    got.append(buf, size_t(n));
  }
  EXPECT_TRUE(same(got, data.substr(size_t(at))));
  auto opens = eng->opens();
  // The stream, the range from the seek's MiB, and the one that a read over its end began at 23 MiB.
  EXPECT_THAT(opens, ::testing::UnorderedElementsAre(0, 20 << 20, 23 << 20));
  // The stream still writes the whole file.
  eng->allow(size);
  ASSERT_TRUE(eventually([&] { return folder->describe("big.bin").find(" here") != std::string::npos; }));
  EXPECT_TRUE(same(cacheFile(), data));
  EXPECT_EQ(folder->release(Caller{}, "big.bin", h), 0);
}

TEST_F(FetchTest, AFailedDownloadAnswersWhatArrivedAndFailsTheRest) {
  const size_t size = 3 << 20;
  ASSERT_NO_FATAL_FAILURE(start(size));
  Folder::handle* h = openIt();
  ASSERT_TRUE(h && h->fetch);
  eng->allow(size / 2);
  eng->failThere(dc::ErrOtherVersion);  // a last try: no second one
  char buf[4096];
  EXPECT_EQ(folder->read(h, buf, sizeof(buf), int64_t(size / 2) - 4096), 4096);
  EXPECT_TRUE(same(std::string(buf, sizeof(buf)), data.substr(size / 2 - 4096, 4096)));
  EXPECT_EQ(folder->read(h, buf, sizeof(buf), int64_t(size / 2)), -EIO);
  EXPECT_EQ(folder->describe("big.bin"), "in-sync online");
  EXPECT_EQ(folder->release(Caller{}, "big.bin", h), 0);
}

}  // namespace
}  // namespace klq::linux::testing
