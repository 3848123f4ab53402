// Requests no well-behaved client sends, and clients that interleave what should not be: the
// server answers each with a client error and keeps its data sound.
#include <chrono>
#include <filesystem>
#include <thread>

#include "net/raw.h"
#include "server/core.h"
#include "server/crypto.h"
#include "support/eventually.h"
#include "tests/server/fixture.h"

namespace klq::server::testing {
namespace {

using namespace std::chrono_literals;
using net::testing::Raw;

class HostileTest : public ServerTest {
 protected:
  std::string Head(const std::string& method, const std::string& target, const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ + "\r\n" + extra +
           "\r\n";
  }
  // The status of the one response a raw request gets, 0 for none.
  static int Status(const std::string& response) {
    if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return 0;
    return std::stoi(response.substr(9, 3));
  }
  size_t StoredFiles() {
    size_t n = 0;
    std::error_code ec;
    for (const char* d : {"/blobs", "/tmp", "/uploads"})
      for (auto& e : std::filesystem::recursive_directory_iterator(dir_ + d, ec)) n += e.is_regular_file();
    return n;
  }
};

// A session whose chunk is on its way cannot be dropped or replaced under it, and the final hash
// is that of exactly the bytes sent.
TEST_F(HostileTest, ChunkInProgressHoldsItsSession) {
  std::string content(3000, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = char('a' + i * 13 % 26);
  const std::string session = "/api/upload?path=s.bin&upload=u1&total=3000";
  net::Values q = Q({{"path", "s.bin"}, {"upload", "u1"}, {"total", "3000"}});
  net::Values other_total = Q({{"path", "s.bin"}, {"upload", "u1"}, {"total", "4000"}});
  auto chunk = [&](int64_t off, bool final) {
    net::Values c = q;
    c.Set("offset", std::to_string(off));
    if (final) c.Set("final", "1");
    return http_->Do("POST", "/api/upload", c, content.substr(off, 1000), {{"Content-Type", "application/octet-stream"}});
  };
  ASSERT_EQ(chunk(0, false).status, 200);

  Raw c(srv_->Port());
  ASSERT_FALSE(c.Send(Head("POST", session + "&offset=1000", "Content-Length: 1000\r\n") + content.substr(1000, 500)));
  // The handler holds the session once it has read the head.
  ASSERT_TRUE(klq::testing::eventually([&] { return srv_->BusyUploads() == 1; }));
  EXPECT_EQ(http_->Do("DELETE", "/api/upload", q).status, 409);
  EXPECT_EQ(http_->Get("/api/upload", other_total).status, 409);
  EXPECT_EQ(http_->Get("/api/upload", q).json()["offset"], 1000);  // asking where it stands is fine
  ASSERT_FALSE(c.Send(content.substr(1500, 500)));
  const std::string done = c.ReadResponse();
  EXPECT_EQ(Status(done), 200) << done;

  Reply last = chunk(2000, true);
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(last.json()["hash"], Hex(Sha256Of(content)));
  EXPECT_EQ(http_->Get("/api/download", Q({{"path", "s.bin"}})).body, content);
}

// Sizes, offsets, totals and lengths far out of range are refused before any arithmetic on them.
TEST_F(HostileTest, NumbersOutOfRangeAreRefused) {
  ASSERT_FALSE(srv_->SetQuota("alice", 1 << 20));
  ASSERT_FALSE(srv_->Put("alice", "f.txt", "content"));
  struct Case {
    std::string head;
    int status;
  };
  const Case cases[] = {
      {Head("POST", "/api/upload?path=a.bin", "Content-Length: 9223372036854775807\r\n"), 400},
      {Head("POST", "/api/upload?path=a.bin", "Content-Length: 9223372036854775808\r\n"), 400},
      {Head("POST", "/api/upload?path=a.bin", "Content-Length: 1125899906842625\r\n"), 400},
      {Head("POST", "/api/upload?path=a.bin", "Content-Length: 1048577\r\n"), 507},
      {Head("GET", "/api/upload?path=a.bin&upload=u1&total=999999999999999999"), 400},
      {Head("POST", "/api/upload?path=a.bin&upload=u2&total=999999999999999999&offset=0", "Content-Length: 1\r\n"), 400},
      {Head("POST", "/api/upload?path=a.bin&upload=u3&total=10&offset=0", "Content-Length: 9223372036854775807\r\n"), 400},
      {Head("POST", "/api/upload?path=a.bin&upload=u4&total=10&offset=99999999999999999999", "Content-Length: 1\r\n"), 400},
      {Head("GET", "/api/download?path=f.txt", "Range: bytes=999999999999999999-\r\n"), 416},
      {Head("GET", "/api/download?path=f.txt", "Range: bytes=-999999999999999999\r\n"), 206},
  };
  // Each upload row names a session of its own: a refused chunk's handler may still hold its
  // session while the next row arrives.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.head);
    Raw c(srv_->Port());
    ASSERT_FALSE(c.Send(k.head));
    EXPECT_EQ(Status(c.ReadResponse()), k.status);
  }
  EXPECT_EQ(http_->Get("/api/me").json()["used"], 7);
  Http admin(srv_->Base(), "admin-secret");
  for (const Json& quota : {Json("lots"), Json(-1), Json(1.5), Json(18446744073709551615ull), Json::array()}) {
    SCOPED_TRACE(quota.dump());
    EXPECT_EQ(admin.Post("/admin/quota", {}, {{"login", "alice"}, {"quota", quota}}).status, 400);
    EXPECT_EQ(admin.Post("/admin/users", {}, {{"login", "q" + quota.dump()}, {"password", "pw"}, {"quota", quota}}).status,
              400);
  }
  EXPECT_EQ(http_->Get("/api/me").json()["quota"], 1 << 20) << "a refused quota leaves the old one";
}

// A body that is malformed or ends early is the client's fault, wherever it is sent.
TEST_F(HostileTest, MalformedBodiesGet400) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    const char* name;
    std::string extra, body;
  };
  const Case cases[] = {
      {"bad chunk size", chunked, "zz\r\nabc\r\n0\r\n\r\n"},
      {"chunk size past 2^64", chunked, "10000000000000000\r\nabc\r\n0\r\n\r\n"},
      {"no CRLF after the data", chunked, "3\r\nabcX\r\n0\r\n\r\n"},
      {"no CRLF after the size", chunked, "3abc\r\n0\r\n\r\n"},
      {"broken trailer", chunked, "3\r\nabc\r\n0\r\nbad trailer\r\n\r\n"},
      {"chunked body cut short", chunked, "10\r\nabc"},
      {"shorter than its length", "Content-Length: 100\r\n", "abc"},
  };
  for (const char* target : {"/api/upload?path=m.bin", "/api/upload?path=m.bin&upload=m&total=100&offset=0",
                             "/api/mkdir", "/admin/put"}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(target) + ": " + k.name);
      Raw c(srv_->Port());
      ASSERT_FALSE(c.Send(Head("POST", target, k.extra) + k.body));
      c.EndSending();
      const std::string got = c.ReadResponse();
      EXPECT_EQ(Status(got) / 100, 4) << got;
    }
  }
  EXPECT_EQ(http_->Get("/api/files", Q({{"path", ""}})).json()["entries"].size(), 0u);
  EXPECT_EQ(StoredFiles(), 0u);
}

// A member of a share sees nothing of what its owner does elsewhere, moves included.
TEST_F(HostileTest, FeedSpeaksOnlyOfItsSection) {
  ASSERT_FALSE(srv_->Put("bob", "Team/a.txt", "a"));
  ASSERT_FALSE(srv_->Put("bob", "Private/inner/p.txt", "p"));
  auto key = srv_->Share("bob", "Team", "alice", "read");
  ASSERT_TRUE(key);
  net::Values keys;
  const Json roots = http_->Get("/api/sync/roots").json()["roots"];
  for (auto& r : roots)
    if (r["key"] == *key) keys.Add("share", r["share"].get<std::string>());
  auto page = [&](const std::string& cursor) {
    net::Values q = keys;
    if (!cursor.empty()) q.Set("cursor", cursor);
    return http_->Get("/api/sync/changes", q).json();
  };
  const Json first = page("");
  const std::string cursor = first["cursor"];
  std::string a_id;
  for (auto& c : first["changes"])
    if (c["name"] == "a.txt") a_id = c["node"];
  ASSERT_FALSE(a_id.empty());
  ASSERT_FALSE(srv_->Move("bob", "Private/inner/p.txt", "Private/p.txt"));
  ASSERT_FALSE(srv_->Move("bob", "Private/inner", "Private/inner2"));
  ASSERT_FALSE(srv_->Move("bob", "Private/inner2", "Elsewhere"));
  EXPECT_EQ(page(cursor)["changes"], Json::array());
  // What does leave the share is told, even when it moved on since.
  ASSERT_FALSE(srv_->Move("bob", "Team/a.txt", "Private/a.txt"));
  ASSERT_FALSE(srv_->Move("bob", "Private/a.txt", "Elsewhere/a.txt"));
  Json gone = Json::array();
  const Json changes = page(cursor)["changes"];
  for (auto& c : changes)
    if (c.value("gone", false)) gone.push_back(c["node"]);
  EXPECT_EQ(gone, Json::array({a_id})) << gone.dump();
}

// Quota bounds the disk: a refused upload leaves no bytes, and blobs nothing names are collected.
TEST_F(HostileTest, RefusedUploadsLeaveNoBytes) {
  ASSERT_FALSE(srv_->SetQuota("alice", 1000));
  const std::string big(5 << 20, 'x');
  {
    // Chunked, so that the size is known only once it has come.
    std::string body;
    for (size_t at = 0; at < big.size(); at += 1 << 20) body += "100000\r\n" + big.substr(at, 1 << 20) + "\r\n";
    body += "0\r\n\r\n";
    Raw c(srv_->Port());
    (void)c.Send(Head("POST", "/api/upload?path=big.bin", "Transfer-Encoding: chunked\r\n") + body);
    EXPECT_EQ(Status(c.ReadResponse()), 507);
  }
  {
    // A session whose final commit finds the quota lowered meanwhile.
    ASSERT_FALSE(srv_->SetQuota("alice", 100000));
    net::Values q = Q({{"path", "s.bin"}, {"upload", "q"}, {"total", "2000"}, {"offset", "0"}});
    net::Headers h{{"Content-Type", "application/octet-stream"}};
    ASSERT_EQ(http_->Do("POST", "/api/upload", q, big.substr(0, 1000), h).status, 200);
    ASSERT_FALSE(srv_->SetQuota("alice", 1000));
    q.Set("offset", "1000");
    q.Set("final", "1");
    EXPECT_EQ(http_->Do("POST", "/api/upload", q, big.substr(0, 1000), h).status, 507);
  }
  EXPECT_EQ(http_->Get("/api/me").json()["used"], 0);
  EXPECT_EQ(StoredFiles(), 0u);
  // A blob left behind by an earlier run (a crash between store and commit) goes at the next start.
  ASSERT_FALSE(srv_->SetQuota("alice", std::nullopt));
  ASSERT_FALSE(srv_->Put("alice", "kept.txt", "kept"));
  auto orphan = srv_->core().blobs().Put("nobody names me");
  ASSERT_TRUE(orphan);
  EXPECT_EQ(StoredFiles(), 2u);
  Restart();
  EXPECT_EQ(StoredFiles(), 1u);
  EXPECT_EQ(http_->Get("/api/download", Q({{"path", "kept.txt"}})).body, "kept");
}

TEST_F(HostileTest, DeviceNamesAreCutBetweenCharacters) {
  std::string euros;
  for (int i = 0; i < 85; i++) euros += "€";
  ASSERT_TRUE(srv_->Token("alice", euros, euros));
  auto devices = srv_->Devices("alice");
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  const DeviceInfo& d = (*devices)[0].name == "laptop" ? (*devices)[1] : (*devices)[0];
  EXPECT_EQ(d.name, euros.substr(0, 66 * 3));
  EXPECT_EQ(d.os, euros.substr(0, 66 * 3));
}

// Failed passwords slow further attempts for the account and for the address, for a while only.
TEST_F(HostileTest, PasswordAttemptsAreSlowed) {
  Core& core = srv_->core();
  auto status = [&](const std::string& login, const std::string& pw, const std::string& from) {
    auto u = core.CheckPassword(login, pw, from);
    if (u) return 200;
    const ApiError* a = AsApi(u.error());
    return a ? a->status : 500;
  };
  for (int i = 0; i < 5; i++) EXPECT_EQ(status("alice", "wrong", "10.0.0.1"), 401) << i;
  EXPECT_EQ(status("alice", "wrong", "10.0.0.1"), 401);  // the sixth is heard, and starts a wait
  EXPECT_EQ(status("alice", "alice-pw", "10.0.0.2"), 429) << "the account waits, from any address";
  EXPECT_EQ(status("bob", "bob-pw", "10.0.0.1"), 429) << "the address waits, for any account";
  EXPECT_EQ(status("bob", "bob-pw", "10.0.0.3"), 200);
  // Each further failure doubles the wait, up to a limit: never locked for good.
  for (int i = 0; i < 30; i++) {
    now_ += 3600;
    EXPECT_EQ(status("alice", "wrong", "10.0.0.1"), 401);
  }
  EXPECT_EQ(status("alice", "alice-pw", "10.0.0.1"), 429);
  now_ += 15 * 60 + 1;
  EXPECT_EQ(status("alice", "alice-pw", "10.0.0.1"), 200);
  EXPECT_EQ(status("alice", "wrong", "10.0.0.1"), 401) << "success starts afresh";
}

// A guesser trying many names from one address cannot clear its count with its own account.
TEST_F(HostileTest, ASuccessClearsOnlyTheLoginThatSucceeded) {
  Core& core = srv_->core();
  auto status = [&](const std::string& login, const std::string& pw) {
    auto u = core.CheckPassword(login, pw, "10.0.0.9");
    if (u) return 200;
    const ApiError* a = AsApi(u.error());
    return a ? a->status : 500;
  };
  for (int i = 0; i < 6; i++) EXPECT_EQ(status("guess" + std::to_string(i), "wrong"), 401) << i;
  EXPECT_EQ(status("guess6", "wrong"), 429);
  now_ += 2;
  EXPECT_EQ(status("bob", "bob-pw"), 200);
  EXPECT_EQ(status("guess7", "wrong"), 401);  // heard, and the wait doubles
  EXPECT_EQ(status("guess8", "wrong"), 429);
  now_ += 24 * 3600 + 1;  // a quiet day: the address starts afresh
  for (int i = 0; i < 6; i++) EXPECT_EQ(status("guess" + std::to_string(i), "wrong"), 401) << i;
}

}  // namespace
}  // namespace klq::server::testing
