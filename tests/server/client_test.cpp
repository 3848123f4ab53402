// The project's own server client and transfers against the server: what a synced computer does.
#include <map>

#include "deskclient/api.h"
#include "server/crypto.h"
#include "tests/server/fixture.h"

namespace klq::server::testing {
namespace {

using dc::API;
using dc::Change;
using dc::Root;

constexpr int64_t MiB = 1 << 20;

class memFile final : public dc::LocalFile {
 public:
  explicit memFile(std::string data) : data_(std::move(data)) {}
  base::Error Close() override { return {}; }
  base::Result<now> Now() override { return now{int64_t(data_.size()), 0}; }
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    if (offset >= int64_t(data_.size())) return 0;
    size_t n = std::min(buf.size(), data_.size() - size_t(offset));
    std::copy_n(data_.data() + offset, n, buf.data());
    return n;
  }

 private:
  std::string data_;
};

std::string Pattern(int64_t n) {
  std::string s(size_t(n), '\0');
  for (int64_t i = 0; i < n; i++) s[size_t(i)] = char('a' + (i * 7 + i / 1000) % 26);
  return s;
}

template <class T>
base::Error ErrOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

const dc::StatusError* Status(const base::Error& e) { return base::As<dc::StatusError>(e); }
const dc::Conflict* Conflicted(const base::Error& e) { return base::As<dc::Conflict>(e); }

class ClientTest : public ServerTest {
 protected:
  void SetUp() override {
    max_page_ = 4;  // small pages, so that a feed needs several
    ServerTest::SetUp();
    api_ = MakeAPI(token_);
  }
  API MakeAPI(const std::string& token) {
    return API{.Base = srv_->Base(), .Token = token, .HTTP = dc::NewHTTP(), .Waits = &clock_};
  }
  Root RootOf(const std::string& key) {
    auto roots = api_.Roots(ctx_);
    EXPECT_TRUE(roots) << roots.error().Message();
    for (auto& r : *roots)
      if (r.Key == key) return r;
    ADD_FAILURE() << "no root " << key;
    return {};
  }
  // The whole feed from the cursor, as the pull does it; counts the pages.
  base::Error Pull(const Root& r, std::string& cursor, std::map<std::string, Change>& nodes, int& pages) {
    for (;;) {
      auto page = api_.Changes(ctx_, r, cursor);
      if (!page) return page.error();
      pages++;
      for (auto& c : page->changes) {
        if (c.Gone)
          nodes.erase(c.Node);
        else
          nodes[c.Node] = c;
      }
      cursor = page->cursor;
      if (!page->more) return {};
    }
  }
  base::Result<std::optional<Change>> Send(const Root& r, const std::string& path, const std::string& content,
                                           dc::expect pre, dc::upload session = {.ID = "s1"}) {
    memFile f(content);
    dc::uploadRun run{.Session = session};
    auto got = api_.Upload(ctx_, r, path, f, int64_t(content.size()), run, pre, [] { return base::Error(); });
    if (got) {
      EXPECT_EQ(run.Hash, Hex(Sha256Of(content)));
    }
    return got;
  }

  // Counts the waits between upload retries and ends each at once.
  class countClock final : public base::Clock {
   public:
    TimePoint Now() override { return TimePoint(); }
    std::pair<base::Context, base::CancelFunc> WithTimeout(const base::Context& parent,
                                                           std::chrono::nanoseconds) override {
      waits++;
      auto timer = base::WithCancel(parent);
      timer.second();
      return timer;
    }
    std::atomic<int> waits{0};
  };

  base::Context ctx_;
  countClock clock_;
  API api_;
};

TEST_F(ClientTest, SectionsFeedsAndCursorReset) {
  ASSERT_FALSE(srv_->Put("bob", "Team/plan.txt", "plan"));
  ASSERT_FALSE(srv_->Put("bob", "one.pdf", "pdf"));
  auto share = srv_->Share("bob", "Team", "alice", "write");
  auto file = srv_->Offer("bob", "one.pdf", "alice", "link", "read", true);
  ASSERT_TRUE(share && file);
  for (int i = 0; i < 10; i++) ASSERT_FALSE(srv_->Put("alice", "d/f" + std::to_string(i), std::to_string(i)));

  Root mine = RootOf("mine");
  EXPECT_TRUE(mine.Feed && mine.canWrite());
  EXPECT_EQ(mine.Section, "mine");
  Root shared = RootOf(*share);
  EXPECT_TRUE(shared.Feed && shared.canWrite());
  Root inbox = RootOf(*file);
  EXPECT_FALSE(inbox.Feed || inbox.Dir || inbox.canWrite());

  std::string cursor;
  std::map<std::string, Change> nodes;
  int pages = 0;
  ASSERT_FALSE(Pull(mine, cursor, nodes, pages));
  EXPECT_GE(pages, 3);  // 12 nodes in pages of 4
  EXPECT_EQ(nodes.size(), 12u);

  ASSERT_FALSE(srv_->Remove("alice", "d/f0"));
  ASSERT_FALSE(Pull(mine, cursor, nodes, pages));
  EXPECT_EQ(nodes.size(), 11u);

  ASSERT_FALSE(srv_->ExpireCursors());
  auto stale = api_.Changes(ctx_, mine, cursor);
  ASSERT_FALSE(stale);
  ASSERT_NE(Status(stale.error()), nullptr);
  EXPECT_TRUE(Status(stale.error())->Reset);
  std::string fresh;
  std::map<std::string, Change> again;
  ASSERT_FALSE(Pull(mine, fresh, again, pages));
  EXPECT_EQ(again, nodes);

  auto listed = api_.List(ctx_, inbox, "");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Hash, Hex(Sha256Of("pdf")));
  auto team = api_.List(ctx_, shared, "");
  ASSERT_TRUE(team);
  ASSERT_EQ(team->size(), 1u);
  EXPECT_EQ((*team)[0].Name, "plan.txt");
}

TEST_F(ClientTest, EveryPreconditionConflict) {
  Root mine = RootOf("mine");
  auto a = Send(mine, "a.txt", "one", {.fresh = true});
  ASSERT_TRUE(a && *a) << a.error().Message();
  ASSERT_TRUE(Send(mine, "b.txt", "two", {.fresh = true}));
  auto dir = api_.Mkdir(ctx_, mine, "dir");
  ASSERT_TRUE(dir && *dir);

  struct Case {
    const char* what;
    std::function<base::Error()> call;
    bool exists;
    std::string now;  // name of the item in Now, "" for none
  } cases[] = {
      {"new file, name taken", [&] { return ErrOf(Send(mine, "a.txt", "x", {.fresh = true})); }, true, "a.txt"},
      {"new large file, name taken",
       [&] { return ErrOf(Send(mine, "a.txt", Pattern(dc::chunkSize + 1), {.fresh = true})); }, true, "a.txt"},
      {"changed file, other version",
       [&] { return ErrOf(Send(mine, "a.txt", "x", {.node = (*a)->Node, .hash = Hex(Sha256Of("old"))})); },
       false, "a.txt"},
      {"changed file, other node", [&] { return ErrOf(Send(mine, "a.txt", "x", {.node = "nope"})); }, false, "a.txt"},
      {"changed file, gone", [&] { return ErrOf(Send(mine, "gone.txt", "x", {.node = (*a)->Node})); }, false, ""},
      {"mkdir, name taken", [&] { return ErrOf(api_.Mkdir(ctx_, mine, "a.txt")); }, true, "a.txt"},
      {"rename, name taken", [&] { return ErrOf(api_.Rename(ctx_, mine, "a.txt", "b.txt", (*a)->Node)); },
       true, "b.txt"},
      {"rename, other node", [&] { return ErrOf(api_.Rename(ctx_, mine, "a.txt", "c.txt", "nope")); }, false,
       "a.txt"},
      {"trash, other version", [&] { return api_.Trash(ctx_, mine, "a.txt", (*a)->Node, Hex(Sha256Of("old"))); },
       false, "a.txt"},
      {"trash, other node", [&] { return api_.Trash(ctx_, mine, "a.txt", "nope", ""); }, false, "a.txt"},
  };
  for (auto& c : cases) {
    base::Error err = c.call();
    const dc::Conflict* conflict = Conflicted(err);
    ASSERT_NE(conflict, nullptr) << c.what << ": " << err.Message();
    EXPECT_EQ(conflict->Exists, c.exists) << c.what;
    EXPECT_EQ(conflict->Now ? conflict->Now->Name : "", c.now) << c.what;
  }

  // The same requests with the right preconditions.
  auto changed = Send(mine, "a.txt", "three", {.node = (*a)->Node, .hash = (*a)->Hash});
  ASSERT_TRUE(changed && *changed) << changed.error().Message();
  EXPECT_EQ((*changed)->Node, (*a)->Node);
  auto moved = api_.Rename(ctx_, mine, "a.txt", "dir/a.txt", (*a)->Node);
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ((*moved)->Parent, (*dir)->Node);
  EXPECT_FALSE(api_.Trash(ctx_, mine, "dir/a.txt", (*a)->Node, (*changed)->Hash));
}

TEST_F(ClientTest, RefusalsCarryTheirStatus) {
  ASSERT_FALSE(srv_->Put("bob", "Team/a.txt", "a"));
  auto ro = srv_->Share("bob", "Team", "alice", "read");
  ASSERT_TRUE(ro);
  Root team = RootOf(*ro);
  Root mine = RootOf("mine");
  ASSERT_TRUE(Send(mine, "locked.txt", "l", {.fresh = true}));
  ASSERT_FALSE(srv_->Lock("alice", "locked.txt", true));
  ASSERT_FALSE(srv_->SetQuota("alice", 100));
  struct Case {
    const char* what;
    std::function<base::Error()> call;
    int code;
  } cases[] = {
      {"read-only upload", [&] { return ErrOf(Send(team, "b.txt", "b", {.fresh = true})); }, 403},
      {"read-only mkdir", [&] { return ErrOf(api_.Mkdir(ctx_, team, "d")); }, 403},
      {"locked file", [&] { return ErrOf(Send(mine, "locked.txt", "new", {})); }, 423},
      {"over quota", [&] { return ErrOf(Send(mine, "big", std::string(200, 'x'), {.fresh = true})); }, 507},
      {"missing folder", [&] { return ErrOf(api_.Mkdir(ctx_, mine, "no/such")); }, 404},
  };
  for (auto& c : cases) {
    base::Error err = c.call();
    ASSERT_NE(Status(err), nullptr) << c.what << ": " << err.Message();
    EXPECT_EQ(Status(err)->Code, c.code) << c.what;
  }
  auto usage = api_.Usage(ctx_);
  ASSERT_TRUE(usage && *usage);
  EXPECT_EQ((*usage)->Used, 1);
  EXPECT_TRUE((*usage)->Limited);
  EXPECT_EQ((*usage)->Limit, 100);
  EXPECT_EQ((*usage)->Percent(), 1);
}

TEST_F(ClientTest, DownloadsByRange) {
  Root mine = RootOf("mine");
  std::string content = Pattern(300000);
  auto up = Send(mine, "f.bin", content, {.fresh = true});
  ASSERT_TRUE(up && *up);
  Change want = **up;
  auto read = [&](const Change& w, int64_t off, int64_t len) -> base::Result<std::string> {
    auto body = api_.Download(ctx_, mine, "f.bin", w, off, len);
    if (!body) return base::Fail(body.error());
    return net::ReadAll(**body);
  };
  auto part = read(want, 1000, 5000);
  ASSERT_TRUE(part) << part.error().Message();
  EXPECT_EQ(*part, content.substr(1000, 5000));
  auto last = read(want, 299999, 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, content.substr(299999));

  Change other = want;
  other.Hash = Hex(Sha256Of("other"));
  EXPECT_TRUE(base::Is(read(other, 0, 10).error(), dc::ErrOtherVersion));
  Change longer = want;
  longer.Size = 400000;  // the client thinks the file is longer: Content-Range tells
  EXPECT_TRUE(base::Is(read(longer, 0, 10).error(), dc::ErrOtherVersion));
  EXPECT_TRUE(base::Is(read(longer, 350000, 10).error(), dc::ErrOtherVersion));  // 416
  Change byTime = want;
  byTime.Hash = "";
  byTime.MTime = want.MTime + 60;  // checked through Last-Modified when no hash is known
  EXPECT_TRUE(base::Is(read(byTime, 0, 10).error(), dc::ErrOtherVersion));

  Fault f;
  f.path = "/api/download";
  f.ignore_range = true;
  srv_->Inject(f);
  auto whole = read(want, 0, 10);
  ASSERT_FALSE(whole);
  ASSERT_NE(Status(whole.error()), nullptr);
  EXPECT_EQ(Status(whole.error())->Code, 200);
}

TEST_F(ClientTest, ResumableUploadSurvivesCutsAndRestarts) {
  Root mine = RootOf("mine");
  std::string content = Pattern(2 * dc::chunkSize + 12345);
  std::string hash = Hex(Sha256Of(content));

  // The first chunk is cut mid-body once: the client sends it again and finishes.
  Fault cut;
  cut.path = "/api/upload";
  cut.method = "POST";
  cut.close_after = 1000;
  srv_->Inject(cut);
  auto up = Send(mine, "big.bin", content, {.fresh = true});
  ASSERT_TRUE(up && *up) << up.error().Message();
  EXPECT_EQ((*up)->Hash, hash);
  EXPECT_EQ((*up)->Size, int64_t(content.size()));
  EXPECT_EQ(clock_.waits.load(), 1);
  EXPECT_EQ(srv_->Hits("POST", "/api/upload"), 4);

  // A client stopped after its first chunk; the server restarts; the next attempt sends the rest.
  std::string next = Pattern(dc::chunkSize + 100);
  net::Values q;
  q.Add("path", "next.bin");
  net::Values sq = q;
  const std::string first = next.substr(0, size_t(dc::chunkSize));
  const dc::upload session{.ID = "s2", .Size = int64_t(next.size()), .MTime = 0, .At = dc::chunkSize,
                           .Sum = Hex(Sha256Of(first))};
  sq.Add("upload", API::sessionID(token_, q.Encode(), session));
  sq.Add("total", std::to_string(next.size()));
  sq.Add("offset", "0");
  Reply r = http_->Do("POST", "/api/upload", sq, first,
                      {{"If-None-Match", "*"}, {"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Restart();
  api_ = MakeAPI(token_);
  auto resumed = Send(mine, "next.bin", next, {.fresh = true}, session);
  ASSERT_TRUE(resumed && *resumed) << resumed.error().Message();
  EXPECT_EQ((*resumed)->Hash, Hex(Sha256Of(next)));
  EXPECT_EQ(srv_->Hits("POST", "/api/upload"), 1);  // only the last chunk
  auto body = api_.Download(ctx_, mine, "next.bin", **resumed, 0, int64_t(next.size()));
  ASSERT_TRUE(body);
  EXPECT_EQ(net::ReadAll(**body).value_or(""), next);
}

TEST_F(ClientTest, DeviceAndDisconnect) {
  auto d = api_.ThisDevice(ctx_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Login, "alice");
  EXPECT_FALSE(d->Gone);
  API anon = MakeAPI("");
  EXPECT_TRUE(anon.ThisDevice(ctx_));
  ASSERT_FALSE(srv_->Disconnect(d->ID, true, "lost"));
  auto gone = api_.ThisDevice(ctx_);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_TRUE(gone->Gone && gone->Wipe);
  EXPECT_EQ(gone->Why, "lost");
  auto roots = api_.Roots(ctx_);
  ASSERT_FALSE(roots);
  EXPECT_EQ(Status(roots.error())->Code, 401);

  auto t = srv_->Token("alice");
  ASSERT_TRUE(t);
  API other = MakeAPI(*t);
  EXPECT_FALSE(other.Disconnect(ctx_));
  auto after = other.ThisDevice(ctx_);
  ASSERT_FALSE(after);
  EXPECT_EQ(Status(after.error())->Code, 401);
}

}  // namespace
}  // namespace klq::server::testing
