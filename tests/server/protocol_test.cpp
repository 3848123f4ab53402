// The wire protocol as the client relies on it: sections, feeds, listings, preconditions,
// transfers, usage and the device endpoints.
#include <map>
#include <set>

#include "server/core.h"
#include "server/crypto.h"
#include "tests/server/fixture.h"

namespace klq::server::testing {
namespace {

Fault MakeFault(std::string path, const std::function<void(Fault&)>& set) {
  Fault f;
  f.path = std::move(path);
  set(f);
  return f;
}

class ProtocolTest : public ServerTest {
 protected:
  Reply Upload(const std::string& path, const std::string& content, net::Headers h = {}, net::Values q = {}) {
    q.Set("path", path);
    h.Add("Content-Type", "application/octet-stream");
    return http_->Do("POST", "/api/upload", q, content, h);
  }
  Json Roots() { return http_->Get("/api/sync/roots").json()["roots"]; }
  Json RootByKey(const std::string& key) {
    for (auto& r : Roots())
      if (r["key"] == key) return r;
    return nullptr;
  }
  static net::Values Keys(const Json& root) {
    net::Values q;
    for (const char* k : {"share", "link", "disk"})
      if (!root[k].get<std::string>().empty()) q.Add(k, root[k].get<std::string>());
    return q;
  }
  // Reads a whole feed from the cursor; fills nodes (id → record) and returns the last cursor.
  std::string Feed(const net::Values& keys, std::string cursor, std::map<std::string, Json>& nodes, int limit = 5000,
                   int* pages = nullptr) {
    for (int i = 0; i < 1000; i++) {
      net::Values q = keys;
      q.Set("limit", std::to_string(limit));
      if (!cursor.empty()) q.Set("cursor", cursor);
      Reply r = http_->Get("/api/sync/changes", q);
      EXPECT_EQ(r.status, 200) << r.body;
      Json j = r.json();
      for (auto& c : j["changes"]) {
        if (c.value("gone", false))
          nodes.erase(c["node"].get<std::string>());
        else
          nodes[c["node"].get<std::string>()] = c;
      }
      cursor = j["cursor"];
      if (pages) ++*pages;
      if (!j["more"].get<bool>()) break;
    }
    return cursor;
  }
  static std::set<std::string> Names(const std::map<std::string, Json>& nodes) {
    std::set<std::string> out;
    for (auto& [id, n] : nodes) out.insert(n["name"].get<std::string>());
    return out;
  }
};

TEST_F(ProtocolTest, DeviceEndpoints) {
  Http anon(srv_->Base(), "");
  Reply probe = anon.Get("/api/device");
  EXPECT_EQ(probe.status, 200);
  EXPECT_TRUE(probe.json().is_object());

  Json me = http_->Get("/api/device").json();
  EXPECT_EQ(me["login"], "alice");
  EXPECT_EQ(me["name"], "laptop");
  EXPECT_FALSE(me["id"].get<std::string>().empty());

  Http wrong(srv_->Base(), "not-a-token");
  Reply refused = wrong.Get("/api/device");
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.json().value("gone", false));

  ASSERT_FALSE(srv_->Disconnect(me["id"], true, "stolen laptop"));
  Reply gone = http_->Get("/api/device");
  EXPECT_EQ(gone.status, 401);
  EXPECT_TRUE(gone.json()["gone"].get<bool>());
  EXPECT_TRUE(gone.json()["wipe"].get<bool>());
  EXPECT_EQ(gone.json()["why"], "stolen laptop");
  EXPECT_EQ(http_->Get("/api/sync/roots").status, 401);

  auto t = srv_->Token("alice");
  ASSERT_TRUE(t);
  Http other(srv_->Base(), *t);
  EXPECT_EQ(other.Do("DELETE", "/api/device").status, 204);
  EXPECT_EQ(other.Get("/api/device").status, 401);
  EXPECT_FALSE(other.Get("/api/device").json().value("gone", false));
}

TEST_F(ProtocolTest, SectionsOfEveryKind) {
  ASSERT_FALSE(srv_->Put("bob", "Team/plan.txt", "plan"));
  ASSERT_FALSE(srv_->Put("bob", "Photos/a.jpg", "jpg"));
  ASSERT_FALSE(srv_->Put("bob", "report.pdf", "pdf"));
  auto share = srv_->Share("bob", "Team", "alice", "write");
  auto file = srv_->Offer("bob", "report.pdf", "alice", "link", "read", true);
  auto folder = srv_->Offer("bob", "Photos", "alice", "link", "write", true);
  auto bare = srv_->Offer("bob", "Photos", "alice", "disk", "read", false);
  ASSERT_TRUE(share && file && folder && bare);

  Json roots = Roots();
  ASSERT_EQ(roots.size(), 5u);
  EXPECT_EQ(roots[0]["key"], "mine");
  EXPECT_EQ(roots[0]["section"], "mine");
  EXPECT_TRUE(roots[0]["feed"].get<bool>());
  EXPECT_EQ(roots[0]["perm"], "write");
  for (auto& r : roots) {
    for (const char* k : {"key", "section", "name", "perm", "rev", "share", "link", "disk", "node"})
      EXPECT_TRUE(r[k].is_string()) << k;
    EXPECT_FALSE(r["offline"].get<bool>());
  }
  Json s = RootByKey(*share);
  EXPECT_EQ(s["section"], "shares");
  EXPECT_EQ(s["name"], "Team");
  EXPECT_TRUE(s["feed"].get<bool>());
  EXPECT_FALSE(s["share"].get<std::string>().empty());
  Json f = RootByKey(*file);
  EXPECT_EQ(f["section"], "inbox");
  EXPECT_FALSE(f["dir"].get<bool>());
  EXPECT_FALSE(f["feed"].get<bool>());
  EXPECT_FALSE(f["link"].get<std::string>().empty());
  Json b = RootByKey(*bare);
  EXPECT_EQ(b["node"], "");
  EXPECT_FALSE(b["disk"].get<std::string>().empty());
  EXPECT_FALSE(RootByKey(*folder)["node"].get<std::string>().empty());

  // A single-file section lists itself; a folder section lists its children; without a node the
  // listing names no nodes either.
  Json fl = http_->Get("/api/files", [&] { auto q = Keys(f); q.Add("path", ""); return q; }()).json();
  ASSERT_EQ(fl["entries"].size(), 1u);
  EXPECT_EQ(fl["entries"][0]["name"], "report.pdf");
  EXPECT_EQ(fl["entries"][0]["hash"], Hex(Sha256Of("pdf")));
  Json bl = http_->Get("/api/files", [&] { auto q = Keys(b); q.Add("path", ""); return q; }()).json();
  ASSERT_EQ(bl["entries"].size(), 1u);
  EXPECT_EQ(bl["entries"][0]["name"], "a.jpg");
  EXPECT_EQ(bl["entries"][0]["node"], "");
  // On-demand sections have no feed.
  EXPECT_EQ(http_->Get("/api/sync/changes", Keys(f)).status, 400);

  // The rev of a section moves when something inside changes, and only then.
  std::string rev = RootByKey(*share)["rev"];
  ASSERT_FALSE(srv_->Put("bob", "elsewhere.txt", "x"));
  EXPECT_EQ(RootByKey(*share)["rev"], rev);
  ASSERT_FALSE(srv_->Put("bob", "Team/plan.txt", "plan 2"));
  EXPECT_NE(RootByKey(*share)["rev"], rev);

  ASSERT_FALSE(srv_->SetPerm("alice", *share, "read"));
  EXPECT_EQ(RootByKey(*share)["perm"], "read");
  EXPECT_EQ(Upload("y.txt", "y", {}, Keys(s)).status, 403);
  EXPECT_TRUE(srv_->SetPerm("alice", *share, "admin")) << "only read or write";
  ASSERT_FALSE(srv_->SetPerm("alice", *share, "write"));

  ASSERT_FALSE(srv_->SetOffline("alice", *share, true));
  EXPECT_TRUE(RootByKey(*share)["offline"].get<bool>());
  EXPECT_EQ(Upload("x.txt", "x", {}, Keys(s)).status, 503);
}

TEST_F(ProtocolTest, FeedPagesResumesAndResets) {
  for (int i = 0; i < 25; i++) ASSERT_FALSE(srv_->Put("alice", "docs/f" + std::to_string(i), "v" + std::to_string(i)));
  std::map<std::string, Json> nodes;
  int pages = 0;
  std::string cursor = Feed({}, "", nodes, 10, &pages);
  EXPECT_GE(pages, 3);
  ASSERT_EQ(nodes.size(), 27u);  // top, docs, 25 files
  int tops = 0;
  for (auto& [id, n] : nodes) {
    tops += n["parent"] == "";
    if (n["name"] == "f3") {
      EXPECT_EQ(n["hash"], Hex(Sha256Of("v3")));
      EXPECT_EQ(n["size"], 2);
      EXPECT_FALSE(n["dir"].get<bool>());
    }
  }
  EXPECT_EQ(tops, 1);

  // Incremental: a change, a move and a removal arrive; nothing else.
  ASSERT_FALSE(srv_->Put("alice", "docs/f1", "changed"));
  ASSERT_FALSE(srv_->Move("alice", "docs/f2", "moved"));
  ASSERT_FALSE(srv_->Remove("alice", "docs/f3"));
  net::Values q = Q({{"limit", "5000"}, {"cursor", cursor}});
  Json page = http_->Get("/api/sync/changes", q).json();
  std::set<std::string> changed;
  int gone = 0;
  for (auto& c : page["changes"]) {
    if (c.value("gone", false))
      gone++;
    else
      changed.insert(c["name"].get<std::string>());
  }
  EXPECT_EQ(gone, 1);
  changed.erase("docs");  // the folder an item left may come again
  EXPECT_EQ(changed, (std::set<std::string>{"f1", "moved"}));
  cursor = Feed({}, cursor, nodes);
  EXPECT_EQ(nodes.size(), 26u);
  EXPECT_FALSE(Names(nodes).count("f3"));
  EXPECT_TRUE(Names(nodes).count("moved"));

  // Nothing new: an empty page with the same position.
  Json empty = http_->Get("/api/sync/changes", Q({{"cursor", cursor}})).json();
  EXPECT_TRUE(empty["changes"].empty());
  EXPECT_FALSE(empty["more"].get<bool>());
  EXPECT_FALSE(empty["cursor"].get<std::string>().empty());

  // An expired cursor asks for a reset, and the feed read again from the start is whole.
  ASSERT_FALSE(srv_->ExpireCursors());
  Reply old = http_->Get("/api/sync/changes", Q({{"cursor", cursor}}));
  EXPECT_EQ(old.status, 410);
  EXPECT_TRUE(old.json()["reset"].get<bool>());
  EXPECT_TRUE(old.json()["error"].is_string());
  std::map<std::string, Json> again;
  Feed({}, "", again);
  EXPECT_EQ(again.size(), nodes.size());
  Reply garbage = http_->Get("/api/sync/changes", Q({{"cursor", "nonsense"}}));
  EXPECT_EQ(garbage.status, 400);
  EXPECT_TRUE(garbage.json()["reset"].get<bool>());
}

TEST_F(ProtocolTest, ShareFeedFollowsItemsInAndOut) {
  ASSERT_FALSE(srv_->Put("bob", "Team/a.txt", "a"));
  ASSERT_FALSE(srv_->Put("bob", "Outside/sub/b.txt", "b"));
  auto key = srv_->Share("bob", "Team", "alice", "read");
  ASSERT_TRUE(key);
  net::Values keys = Keys(RootByKey(*key));
  std::map<std::string, Json> nodes;
  std::string cursor = Feed(keys, "", nodes);
  EXPECT_EQ(Names(nodes), (std::set<std::string>{"Team", "a.txt"}));

  ASSERT_FALSE(srv_->Move("bob", "Outside/sub", "Team/sub"));  // a folder with content comes in
  cursor = Feed(keys, cursor, nodes);
  EXPECT_EQ(Names(nodes), (std::set<std::string>{"Team", "a.txt", "sub", "b.txt"}));
  ASSERT_FALSE(srv_->Move("bob", "Team/sub", "Outside/sub2"));  // and leaves again
  cursor = Feed(keys, cursor, nodes);
  EXPECT_EQ(Names(nodes), (std::set<std::string>{"Team", "a.txt"}));
  ASSERT_FALSE(srv_->Put("bob", "Outside/c.txt", "c"));  // changes outside stay outside
  std::map<std::string, Json> extra;
  Feed(keys, cursor, extra);
  EXPECT_TRUE(extra.empty());
}

TEST_F(ProtocolTest, WritesIntoAShareLandInTheOwnersFiles) {
  ASSERT_FALSE(srv_->Mkdir("bob", "Team"));
  auto key = srv_->Share("bob", "Team", "alice", "write");
  ASSERT_TRUE(key);
  ASSERT_FALSE(srv_->SetQuota("bob", 5));
  net::Values keys = Keys(RootByKey(*key));
  EXPECT_EQ(Upload("from-alice.txt", "hello", {{"If-None-Match", "*"}}, keys).status, 200);
  EXPECT_EQ(Upload("more.txt", "x", {{"If-None-Match", "*"}}, keys).status, 507);  // bob's quota counts
  auto bob = srv_->Token("bob");
  ASSERT_TRUE(bob);
  Http as_bob(srv_->Base(), *bob);
  EXPECT_EQ(as_bob.Get("/api/download", Q({{"path", "Team/from-alice.txt"}})).body, "hello");
  EXPECT_EQ(as_bob.Get("/api/me").json()["used"], 5);
  EXPECT_EQ(http_->Get("/api/me").json()["used"], 0);
}

TEST_F(ProtocolTest, PreconditionsAnswer412WithWhatIsThere) {
  Json a = Upload("a.txt", "one").json();
  ASSERT_FALSE(a["node"].get<std::string>().empty());
  Json b = Upload("b.txt", "two").json();
  ASSERT_EQ(http_->Post("/api/mkdir", {}, {{"path", "dir"}}, {{"If-None-Match", "*"}}).status, 200);
  std::string node = a["node"], hash = a["hash"];
  struct Case {
    const char* what;
    std::function<Reply()> call;
    bool exists;
    const char* now;  // name of the item in "now", or "" for null
  } cases[] = {
      {"new file onto a taken name", [&] { return Upload("a.txt", "x", {{"If-None-Match", "*"}}); }, true, "a.txt"},
      {"new file onto a folder", [&] { return Upload("dir", "x", {{"If-None-Match", "*"}}); }, true, "dir"},
      {"changed file, other node", [&] { return Upload("a.txt", "x", {{"X-KLQ-Node", b["node"]}}); }, false, "a.txt"},
      {"changed file, other hash",
       [&] { return Upload("a.txt", "x", {{"X-KLQ-Node", node}, {"If-Match", "\"" + std::string(64, '0') + "\""}}); },
       false, "a.txt"},
      {"changed file that is gone", [&] { return Upload("zz.txt", "x", {{"X-KLQ-Node", node}}); }, false, ""},
      {"mkdir onto a file", [&] { return http_->Post("/api/mkdir", {}, {{"path", "a.txt"}}, {{"If-None-Match", "*"}}); },
       true, "a.txt"},
      {"mkdir onto a folder", [&] { return http_->Post("/api/mkdir", {}, {{"path", "dir"}}, {{"If-None-Match", "*"}}); },
       true, "dir"},
      {"rename onto a taken name",
       [&] { return http_->Post("/api/rename", {}, {{"from", "a.txt"}, {"to", "b.txt"}}, {{"X-KLQ-Node", node}}); },
       true, "b.txt"},
      {"rename of another node",
       [&] { return http_->Post("/api/rename", {}, {{"from", "a.txt"}, {"to", "c.txt"}}, {{"X-KLQ-Node", b["node"]}}); },
       false, "a.txt"},
      {"trash of another node", [&] { return http_->Post("/api/trash", {}, {{"path", "a.txt"}}, {{"X-KLQ-Node", "x"}}); },
       false, "a.txt"},
      {"trash of another version",
       [&] {
         return http_->Post("/api/trash", {}, {{"path", "a.txt"}},
                            {{"X-KLQ-Node", node}, {"If-Match", "\"" + Hex(Sha256Of("old")) + "\""}});
       },
       false, "a.txt"},
  };
  for (auto& c : cases) {
    Reply r = c.call();
    EXPECT_EQ(r.status, 412) << c.what << ": " << r.body;
    Json j = r.json();
    EXPECT_EQ(j["exists"], c.exists) << c.what;
    if (*c.now) {
      EXPECT_EQ(j["now"]["name"], c.now) << c.what;
    } else {
      EXPECT_TRUE(j["now"].is_null()) << c.what;
    }
  }
  // Nothing above changed anything.
  Json list = http_->Get("/api/files", Q({{"path", ""}})).json();
  ASSERT_EQ(list["entries"].size(), 3u);
  for (auto& e : list["entries"]) {
    if (e["name"] == "a.txt") {
      EXPECT_EQ(e["hash"], hash);
    }
  }

  // With the right preconditions each goes through.
  Reply up = Upload("a.txt", "three", {{"X-KLQ-Node", node}, {"If-Match", "\"" + hash + "\""}});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.json()["node"], node);
  EXPECT_EQ(up.json()["hash"], Hex(Sha256Of("three")));
  Reply mv = http_->Post("/api/rename", {}, {{"from", "a.txt"}, {"to", "dir/c.txt"}}, {{"X-KLQ-Node", node}});
  ASSERT_EQ(mv.status, 200) << mv.body;
  EXPECT_EQ(mv.json()["name"], "c.txt");
  Reply tr = http_->Post("/api/trash", {}, {{"path", "dir/c.txt"}},
                         {{"X-KLQ-Node", node}, {"If-Match", "\"" + Hex(Sha256Of("three")) + "\""}});
  EXPECT_EQ(tr.status, 200) << tr.body;
  EXPECT_EQ(http_->Post("/api/trash", {}, {{"path", "dir/c.txt"}}).status, 404);
}

TEST_F(ProtocolTest, PermissionLockAndQuota) {
  ASSERT_FALSE(srv_->Put("bob", "Team/a.txt", "a"));
  auto key = srv_->Share("bob", "Team", "alice", "read");
  ASSERT_TRUE(key);
  net::Values ro = Keys(RootByKey(*key));
  EXPECT_EQ(Upload("b.txt", "b", {}, ro).status, 403);
  EXPECT_EQ(http_->Post("/api/mkdir", ro, {{"path", "d"}}).status, 403);
  EXPECT_EQ(http_->Post("/api/rename", ro, {{"from", "a.txt"}, {"to", "c.txt"}}).status, 403);
  EXPECT_EQ(http_->Post("/api/trash", ro, {{"path", "a.txt"}}).status, 403);
  EXPECT_EQ(http_->Get("/api/files", [&] { auto q = ro; q.Add("path", ""); return q; }()).status, 200);

  ASSERT_EQ(Upload("locked.txt", "l").status, 200);
  ASSERT_FALSE(srv_->Lock("alice", "locked.txt", true));
  EXPECT_EQ(Upload("locked.txt", "new").status, 423);
  EXPECT_EQ(http_->Post("/api/trash", {}, {{"path", "locked.txt"}}).status, 423);
  EXPECT_EQ(http_->Post("/api/rename", {}, {{"from", "locked.txt"}, {"to", "x"}}).status, 423);

  Json me = http_->Get("/api/me").json();
  EXPECT_EQ(me["used"], 1);
  EXPECT_TRUE(me["quota"].is_null());
  ASSERT_FALSE(srv_->SetQuota("alice", 10));
  me = http_->Get("/api/me").json();
  EXPECT_EQ(me["quota"], 10);
  EXPECT_EQ(Upload("big.txt", std::string(10, 'x')).status, 507);
  EXPECT_EQ(Upload("fits.txt", std::string(9, 'x')).status, 200);
  EXPECT_EQ(http_->Get("/api/me").json()["used"], 10);
}

TEST_F(ProtocolTest, DownloadRanges) {
  std::string content;
  for (int i = 0; i < 100000; i++) content += char('a' + i % 26);
  Json f = Upload("f.bin", content).json();
  std::string hash = f["hash"];
  net::Values q = Q({{"path", "f.bin"}});
  auto get = [&](std::string range, std::string match = "") {
    net::Headers h;
    if (!range.empty()) h.Add("Range", range);
    if (!match.empty()) h.Add("If-Match", "\"" + match + "\"");
    return http_->Get("/api/download", q, h);
  };
  Reply r = get("bytes=10-19", hash);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, content.substr(10, 10));
  EXPECT_EQ(r.headers.Get("Content-Range"), "bytes 10-19/100000");
  EXPECT_EQ(r.headers.Get("Last-Modified"), HttpDate(f["mtime"].get<int64_t>()));
  Reply tail = get("bytes=99990-99999");
  EXPECT_EQ(tail.body, content.substr(99990));
  Reply whole = get("");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(get("bytes=0-9", Hex(Sha256Of("other"))).status, 412);
  Reply past = get("bytes=100000-100009");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.headers.Get("Content-Range"), "bytes */100000");

  srv_->Inject(MakeFault("/api/download", [](Fault& f) { f.ignore_range = true; }));
  Reply ignored = get("bytes=10-19");
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body.size(), content.size());

  srv_->Inject(MakeFault("/api/download", [](Fault& f) { f.close_after = 1000; }));
  Reply cut = get("bytes=0-99999");
  EXPECT_LT(cut.status, 0);  // the body ends early: a transport error, not a short success

  srv_->Inject(MakeFault("/api/download", [](Fault& f) { f.count = 2; f.status = 503; }));
  EXPECT_EQ(get("bytes=0-1").status, 503);
  EXPECT_EQ(get("bytes=0-1").status, 503);
  EXPECT_EQ(get("bytes=0-1").status, 206);
}

TEST_F(ProtocolTest, UploadSessionsResume) {
  std::string content(3000, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = char(i * 7);
  net::Values q = Q({{"path", "big.bin"}, {"upload", "0123456789abcdef0123456789abcdef"}, {"total", "3000"}});
  net::Headers fresh{{"If-None-Match", "*"}, {"Content-Type", "application/octet-stream"}};
  auto chunk = [&](int64_t off, int64_t len, bool final) {
    net::Values c = q;
    c.Set("offset", std::to_string(off));
    if (final) c.Set("final", "1");
    return http_->Do("POST", "/api/upload", c, content.substr(off, len), fresh);
  };
  EXPECT_EQ(http_->Get("/api/upload", q).json()["offset"], 0);
  EXPECT_EQ(chunk(0, 1000, false).status, 200);
  EXPECT_EQ(http_->Get("/api/upload", q).json()["offset"], 1000);

  // A chunk at the wrong place: 409 with where to go on.
  Reply wrong = chunk(2000, 1000, false);
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(wrong.json()["offset"], 1000);

  // A chunk cut off mid-body leaves the session where it stood.
  srv_->Inject(MakeFault("/api/upload", [](Fault& f) { f.method = "POST"; f.close_after = 500; }));
  EXPECT_LT(chunk(1000, 1000, false).status, 0);
  EXPECT_EQ(http_->Get("/api/upload", q).json()["offset"], 1000);

  // The session survives a restart of the server.
  EXPECT_EQ(chunk(1000, 1000, false).status, 200);
  Restart();
  EXPECT_EQ(http_->Get("/api/upload", q).json()["offset"], 2000);
  Reply last = chunk(2000, 1000, true);
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(last.json()["hash"], Hex(Sha256Of(content)));
  EXPECT_EQ(last.json()["size"], 3000);
  EXPECT_EQ(http_->Get("/api/download", Q({{"path", "big.bin"}})).body, content);
  EXPECT_EQ(http_->Get("/api/upload", q).json()["offset"], 0);  // the session is over

  // The final chunk checks preconditions: the name is taken now.
  EXPECT_EQ(chunk(0, 1000, false).status, 412);
  // A cancelled session starts again from zero.
  net::Values other = q;
  other.Set("path", "other.bin");
  net::Values c = other;
  c.Set("offset", "0");
  EXPECT_EQ(http_->Do("POST", "/api/upload", c, content.substr(0, 100), fresh).status, 200);
  EXPECT_EQ(http_->Do("DELETE", "/api/upload", other).status, 204);
  EXPECT_EQ(http_->Get("/api/upload", other).json()["offset"], 0);

  // A session left alone for more than a week is gone after the next start.
  EXPECT_EQ(http_->Do("POST", "/api/upload", c, content.substr(0, 100), fresh).status, 200);
  now_ += 8 * 24 * 3600;
  Restart();
  EXPECT_EQ(http_->Get("/api/upload", other).json()["offset"], 0);
}

// A session's hash may fall behind its chunks: whatever a restart or a cut chunk leaves unhashed
// is caught up from the session's file, and the final hash is that of exactly the bytes sent.
TEST_F(ProtocolTest, UploadSessionHashCatchesUp) {
  const size_t piece = 4 << 20;
  std::string content(4 * piece, '\0');
  uint32_t x = 1;
  for (char& ch : content) {
    x = x * 1103515245u + 12345u;
    ch = char(x >> 24);
  }
  net::Values q = Q({{"path", "large.bin"}, {"upload", "catch-up"}, {"total", std::to_string(content.size())}});
  auto chunk = [&](size_t i) {
    net::Values c = q;
    c.Set("offset", std::to_string(i * piece));
    if (i == 3) c.Set("final", "1");
    return http_->Do("POST", "/api/upload", c, content.substr(i * piece, piece),
                     {{"Content-Type", "application/octet-stream"}});
  };
  ASSERT_EQ(chunk(0).status, 200);
  ASSERT_EQ(chunk(1).status, 200);
  // A crash may lose a later chunk's row (committed without a flush of its own) along with the
  // hash state: the session goes by its file, which was flushed before each answer.
  const std::string dev = http_->Get("/api/device").json()["id"];
  auto row = srv_->core().FindUpload(dev, "catch-up");
  ASSERT_TRUE(row);
  row->offset = int64_t(piece);
  row->hstate.clear();
  ASSERT_FALSE(srv_->core().SaveUpload(dev, "catch-up", *row, false));
  Restart();
  EXPECT_EQ(http_->Get("/api/upload", q).json()["offset"], 2 * piece);
  ASSERT_EQ(chunk(2).status, 200);
  srv_->Inject(MakeFault("/api/upload", [&](Fault& f) {
    f.method = "POST";
    f.close_after = int64_t(piece / 2);
  }));
  EXPECT_LT(chunk(3).status, 0);
  Reply last = chunk(3);
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(last.json()["hash"], Hex(Sha256Of(content)));
  EXPECT_TRUE(http_->Get("/api/download", Q({{"path", "large.bin"}})).body == content);
}

TEST_F(ProtocolTest, BadInputGetsAnErrorAndChangesNothing) {
  ASSERT_EQ(Upload("keep.txt", "keep").status, 200);
  std::string long_name(300, 'n');
  struct Case {
    const char* what;
    std::function<Reply()> call;
  } cases[] = {
      {"malformed JSON", [&] { return http_->Do("POST", "/api/mkdir", {}, "{\"path\": "); }},
      {"JSON that is not an object", [&] { return http_->Do("POST", "/api/mkdir", {}, "[1,2]"); }},
      {"path of the wrong type", [&] { return http_->Do("POST", "/api/mkdir", {}, "{\"path\": 5}"); }},
      {"unknown share", [&] { return http_->Get("/api/files", Q({{"share", "nope"}, {"path", ""}})); }},
      {"two section keys", [&] { return http_->Get("/api/files", Q({{"share", "a"}, {"link", "b"}, {"path", ""}})); }},
      {"dot-dot", [&] { return http_->Post("/api/mkdir", {}, {{"path", "../escape"}}); }},
      {"dot-dot inside", [&] { return Upload("a/../../x", "x"); }},
      {"empty name", [&] { return http_->Post("/api/mkdir", {}, {{"path", "a//b"}}); }},
      {"trailing slash", [&] { return http_->Post("/api/mkdir", {}, {{"path", "a/"}}); }},
      {"empty path", [&] { return http_->Post("/api/mkdir", {}, {{"path", ""}}); }},
      {"name with NUL", [&] { return http_->Do("POST", "/api/mkdir", {}, "{\"path\": \"a\\u0000b\"}"); }},
      {"overlong name", [&] { return http_->Post("/api/mkdir", {}, {{"path", long_name}}); }},
      {"not UTF-8", [&] { return Upload(std::string("bad\xff"), "x"); }},
      {"rename to nowhere", [&] { return http_->Post("/api/rename", {}, {{"from", "keep.txt"}, {"to", ""}}); }},
      {"rename missing from", [&] { return http_->Post("/api/rename", {}, {{"to", "x"}}); }},
      {"trash the top", [&] { return http_->Post("/api/trash", {}, {{"path", ""}}); }},
      {"huge limit", [&] { return http_->Get("/api/sync/changes", Q({{"limit", "99999999999999999999"}})); }},
      {"zero limit", [&] { return http_->Get("/api/sync/changes", Q({{"limit", "0"}})); }},
      {"listing a file", [&] { return http_->Get("/api/files", Q({{"path", "keep.txt"}})); }},
      {"listing a missing folder", [&] { return http_->Get("/api/files", Q({{"path", "nope"}})); }},
      {"download a folder", [&] { return http_->Get("/api/download", Q({{"path", ""}})); }},
      {"chunk past total",
       [&] {
         return http_->Do("POST", "/api/upload",
                          Q({{"path", "p.bin"}, {"upload", "u1"}, {"total", "4"}, {"offset", "0"}}), "too long");
       }},
      {"offset past total",
       [&] {
         return http_->Do("POST", "/api/upload",
                          Q({{"path", "p.bin"}, {"upload", "u2"}, {"total", "4"}, {"offset", "9"}}), "x");
       }},
      {"total not a number",
       [&] { return http_->Get("/api/upload", Q({{"path", "p.bin"}, {"upload", "u3"}, {"total", "-1"}})); }},
      {"final before the end",
       [&] {
         return http_->Do("POST", "/api/upload",
                          Q({{"path", "p.bin"}, {"upload", "u4"}, {"total", "4"}, {"offset", "0"}, {"final", "1"}}),
                          "ab");
       }},
      {"unknown endpoint", [&] { return http_->Get("/api/nothing"); }},
      {"token exchange without JSON", [&] { return http_->Do("POST", "/api/devices/token", {}, "code=1"); }},
      {"token exchange with a made-up code",
       [&] { return http_->Post("/api/devices/token", {}, {{"code", "x"}, {"verifier", "y"}}); }},
  };
  for (auto& c : cases) {
    Reply r = c.call();
    EXPECT_GE(r.status, 400) << c.what << ": " << r.body;
    EXPECT_LT(r.status, 500) << c.what << ": " << r.body;
    Json j = r.json();
    EXPECT_TRUE(j.is_object() && j["error"].is_string()) << c.what << ": " << r.body;
  }
  Json list = http_->Get("/api/files", Q({{"path", ""}})).json();
  ASSERT_EQ(list["entries"].size(), 1u);
  EXPECT_EQ(list["entries"][0]["name"], "keep.txt");
  Restart();  // and the store opens again as it was
  EXPECT_EQ(http_->Get("/api/download", Q({{"path", "keep.txt"}})).body, "keep");
}

// Random paths and bodies from a fixed seed: every answer is a client error or a success, never a
// server error, and the tree stays readable.
TEST_F(ProtocolTest, RandomInputNeverBreaksTheServer) {
  const std::vector<std::string> bits{"a", "b", "/", "..", ".", std::string(1, '\0'), "\xff", "é", " ", "%", "\\",
                                      "~klq-", "\"", "{", "\xc3"};
  uint64_t seed = 42;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return uint32_t(seed >> 33);
  };
  auto path = [&] {
    std::string p;
    for (uint32_t i = 0, n = next() % 6; i < n; i++) p += bits[next() % bits.size()];
    return p;
  };
  for (int i = 0; i < 300; i++) {
    Reply r;
    switch (next() % 7) {
      // Bodies are put together by hand: the bytes go out as they are, valid JSON or not.
      case 0: r = http_->Do("POST", "/api/mkdir", {}, "{\"path\":\"" + path() + "\"}"); break;
      case 1: r = Upload(path(), "x"); break;
      case 2: r = http_->Do("POST", "/api/rename", {}, "{\"from\":\"" + path() + "\",\"to\":\"" + path() + "\"}"); break;
      case 3: r = http_->Do("POST", "/api/trash", {}, "{\"path\":\"" + path() + "\"}"); break;
      case 4: r = http_->Get("/api/files", Q({{"path", path()}})); break;
      case 5: r = http_->Get("/api/download", Q({{"path", path()}}), {{"Range", "bytes=" + path()}}); break;
      default: r = http_->Do("POST", "/api/mkdir", {}, "{\"path\":" + path() + "}"); break;
    }
    ASSERT_GT(r.status, 0) << r.body;
    ASSERT_LT(r.status, 500) << r.body;
    if (r.status >= 400) {
      EXPECT_TRUE(r.json()["error"].is_string()) << r.body;
    }
  }
  std::map<std::string, Json> nodes;
  Feed({}, "", nodes);
  EXPECT_FALSE(nodes.empty());
  EXPECT_EQ(http_->Get("/api/files", Q({{"path", ""}})).status, 200);
}

TEST_F(ProtocolTest, ControlApiOnlyWithTheAdminToken) {
  Http admin(srv_->Base(), "admin-secret");
  EXPECT_EQ(admin.Post("/admin/users", {}, {{"login", "carol"}, {"password", "pw"}}).status, 200);
  Reply t = admin.Post("/admin/token", {}, {{"login", "carol"}, {"name", "pc"}});
  ASSERT_EQ(t.status, 200);
  Http carol(srv_->Base(), t.json()["token"]);
  EXPECT_EQ(carol.Get("/api/device").json()["login"], "carol");
  EXPECT_EQ(admin.Post("/admin/put", {}, {{"login", "carol"}, {"path", "a/b.txt"}, {"text", "hi"}}).status, 200);
  EXPECT_EQ(carol.Get("/api/download", Q({{"path", "a/b.txt"}})).body, "hi");
  EXPECT_EQ(admin.Post("/admin/fault", {}, {{"path", "/api/me"}, {"status", 500}}).status, 200);
  EXPECT_EQ(carol.Get("/api/me").status, 500);
  EXPECT_EQ(carol.Get("/api/me").status, 200);
  EXPECT_EQ(http_->Post("/admin/users", {}, {{"login", "mallory"}, {"password", "pw"}}).status, 401);
  EXPECT_EQ(admin.Post("/admin/nothing", {}, Json::object()).status, 404);
  EXPECT_EQ(admin.Post("/admin/put", {}, {{"login", 5}}).status, 400);
}

}  // namespace
}  // namespace klq::server::testing
