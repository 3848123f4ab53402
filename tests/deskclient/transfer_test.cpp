// Downloads and uploads against a server that records the wire.
#include <gtest/gtest.h>

#include <functional>

#include "base/hash.h"
#include "deskclient/api.h"
#include "net/http.h"
#include "net/url.h"
#include "support/recording_server.h"

namespace klq::dc {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::RecordingServer;
using testing::ScriptedResponse;
using R = ScriptedResponse;

constexpr int64_t MiB = 1 << 20;

// A file in memory; it may claim more bytes than it holds, or fail to read.
class memFile final : public LocalFile {
 public:
  explicit memFile(std::string data) : data_(std::move(data)) {}
  Error Close() override { return {}; }
  // Reports the length really held, not the size a test announces, and a time fixed at 0.
  Result<now> Now() override { return now{int64_t(data_.size()), 0}; }
  // Reads what is there and returns 0 from the end on. With "abc" and a 4-byte buffer at offset 0
  // it gives 3, then 0 at offset 3, which is how a file shorter than announced looks to the
  // uploader.
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    if (fail) return base::Fail(fail);
    if (offset >= int64_t(data_.size())) return 0;
    size_t n = std::min(buf.size(), data_.size() - size_t(offset));
    std::copy_n(data_.data() + offset, n, buf.data());
    return n;
  }
  // Empty by default, so reads work; once a test sets it, every ReadAt returns this error before
  // looking at the offset.
  Error fail;

 private:
  std::string data_;
};

// The period of 23 does not divide the 8 MiB chunk: 8388608 % 23 is 2, so the second chunk starts
// with 'c' where the first starts with 'a'. Bytes sent from the wrong chunk therefore do not
// match.
std::string pattern(int64_t n) {
  std::string s(size_t(n), '\0');
  for (int64_t i = 0; i < n; i++) s[size_t(i)] = char('a' + i % 23);
  return s;
}

// Notes every wait and lets it end at once.
class noteClock final : public base::Clock {
 public:
  explicit noteClock(std::vector<std::chrono::nanoseconds>& waits) : waits_(waits) {}
  TimePoint Now() override { return TimePoint(); }
  // Records the length asked for, then returns a context that is already cancelled, so whoever
  // waits on it goes on at once. The tests can then check back-off times of several seconds
  // without spending them.
  std::pair<Context, base::CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) override {
    waits_.push_back(d);
    auto timer = base::WithCancel(parent);
    timer.second();
    return timer;
  }

 private:
  // Refers to the fixture's list rather than owning one, so a test can read and clear the waits
  // directly; the list has to outlive the clock.
  std::vector<std::chrono::nanoseconds>& waits_;
};

// Members are initialised in the order they are declared, so srv and waits have to stay above
// clock and api, which use them. GoogleTest builds a new fixture for each test, but the rows of a
// table share one and have to clear it themselves.
struct transferTest : ::testing::Test {
  RecordingServer srv;
  std::vector<std::chrono::nanoseconds> waits;
  noteClock clock{waits};
  API api{.Base = srv.base(), .Token = "tok", .HTTP = NewHTTP(), .Waits = &clock};
  Context ctx;
  Root root{.Key = "k", .Share = "s1"};

  // Picks the recorded requests with this method and keeps their order, so a test can count POSTs
  // and DELETEs apart from the session GET.
  std::vector<RecordedRequest> only(std::string_view method) {
    std::vector<RecordedRequest> out;
    for (auto& r : srv.requests())
      if (r.method == method) out.push_back(r);
    return out;
  }
};

// Folds two kinds of failure into one result: the call gave no body, or the body broke off while
// being read. The body is owned here and released on return.
Result<std::string> readAll(Result<std::unique_ptr<net::Body>> b) {
  if (!b) return base::Fail(b.error());
  return net::ReadAll(**b);
}

TEST_F(transferTest, Download) {
  const std::string hash(64, 'a');
  // Has a time as well as a hash, so that the row with a Last-Modified from 2001 can show the hash
  // taking precedence over a time that disagrees.
  Change withHash{.Size = 100, .MTime = 1700000000, .Hash = hash};
  Change noHash{.Size = 100, .MTime = 784111777};  // Sun, 06 Nov 1994 08:49:37 GMT
  Change noTime{.Size = 100};
  // The body is the same ten bytes for every range, matching the 10 bytes asked for at offset 10,
  // so the headers alone decide between success and ErrOtherVersion.
  auto part = [](std::string range, std::vector<std::pair<std::string, std::string>> more = {}) {
    R r{.status = 206, .body = "0123456789"};
    r.headers = {{"Content-Range", range}};
    r.headers.insert(r.headers.end(), more.begin(), more.end());
    return r;
  };
  // A 206 whose Content-Range is missing, covers other bytes or names another total counts as
  // another version, as do 412 and 416. A plain 200 is a StatusError even though it is a success
  // code: its body is the whole file, not the range.
  struct row {
    const char* name;
    Change want;
    R answer;
    int outcome;  // 0 the bytes, 1 ErrOtherVersion, else the StatusError code
  } rows[] = {
      {"range", withHash, part("bytes 10-19/100"), 0},
      {"other size", withHash, part("bytes 10-19/101"), 1},
      {"other range", withHash, part("bytes 0-9/100"), 1},
      {"no content range", withHash, R{.status = 206, .body = "0123456789"}, 1},
      {"precondition failed", withHash, R{.status = 412}, 1},
      {"range not satisfiable", withHash, R{.status = 416}, 1},
      {"range ignored", withHash, R{.status = 200, .body = std::string(100, 'x')}, 200},
      {"not found", withHash, R::JSON(404, R"({"error":"gone"})"), 404},
      {"hash wins over time", withHash, part("bytes 10-19/100", {{"Last-Modified", "Mon, 01 Jan 2001 00:00:00 GMT"}}), 0},
      {"same time", noHash, part("bytes 10-19/100", {{"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}}), 0},
      {"same time, RFC 850", noHash, part("bytes 10-19/100", {{"Last-Modified", "Sunday, 06-Nov-94 08:49:37 GMT"}}), 0},
      {"same time, asctime", noHash, part("bytes 10-19/100", {{"Last-Modified", "Sun Nov  6 08:49:37 1994"}}), 0},
      {"other time", noHash, part("bytes 10-19/100", {{"Last-Modified", "Sun, 06 Nov 1994 08:49:38 GMT"}}), 1},
      {"other time, asctime", noHash, part("bytes 10-19/100", {{"Last-Modified", "Sun Nov  6 08:49:36 1994"}}), 1},
      {"date that does not parse", noHash, part("bytes 10-19/100", {{"Last-Modified", "yesterday"}}), 0},
      {"no time to compare", noTime, part("bytes 10-19/100", {{"Last-Modified", "Sun, 06 Nov 1994 08:49:38 GMT"}}), 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    srv.clear();
    srv.queue(r.answer);
    // The range end is inclusive: offset 10 and length 10 become bytes=10-19, that is 10 + 10 - 1.
    auto got = readAll(api.Download(ctx, root, "d/ä b", r.want, 10, 10));
    if (r.outcome == 0) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, "0123456789");
    } else if (r.outcome == 1) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrOtherVersion)) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      auto* s = base::As<StatusError>(got.error());
      ASSERT_TRUE(s) << got.error().Message();
      EXPECT_EQ(s->Code, r.outcome);
    }
    auto req = srv.requests();
    ASSERT_EQ(req.size(), 1u);
    // The path is one query value, so its slash is escaped as well, the space turns into a plus
    // and ä into its two UTF-8 bytes.
    EXPECT_EQ(req[0].target, "/api/download?path=d%2F%C3%A4+b&share=s1");
    EXPECT_EQ(req[0].header("Range"), "bytes=10-19");
    // The hash goes out in double quotes, as an entity tag is written. Without a hash the header
    // is absent altogether, not sent empty.
    EXPECT_EQ(req[0].header("If-Match"), r.want.Hash.empty() ? std::nullopt : std::optional("\"" + hash + "\""));
  }

  // A body cut short reaches the reader as an error.
  R cut = part("bytes 0-99/100");
  // Announces 100 bytes but carries 10. Status and range are in order, so only reading the body
  // can reveal that it is incomplete.
  cut.claimLength = 100;
  srv.queue(cut);
  auto got = readAll(api.Download(ctx, root, "f", withHash, 0, 100));
  EXPECT_FALSE(got);

  // An empty range has no Range header form, since its end would fall before its start (0 + 0 - 1
  // is -1); it is refused like a negative offset.
  EXPECT_FALSE(api.Download(ctx, root, "f", withHash, 0, 0));
  EXPECT_FALSE(api.Download(ctx, root, "f", withHash, -1, 5));
}

TEST_F(transferTest, SessionIdentifier) {
  const upload u{.ID = "r1", .Size = 9, .MTime = 7, .At = 0, .Sum = {}};
  std::string id = API::sessionID("tok", "path=a&share=s1", u);
  EXPECT_EQ(id.size(), 32u);
  // The zero bytes are added as single characters, because a string literal would be cut at the
  // first one. They keep token, query and the rest from running together, so moving a character
  // from one part to the next gives another name.
  std::string in = std::string("tok") + '\0' + "path=a&share=s1" + '\0' + "9 7 r1";
  EXPECT_EQ(id, base::Sha256Hex(in).substr(0, 32));
  upload later = u;
  later.At = 5, later.Sum = "s";  // how far the session got is no part of its name
  EXPECT_EQ(id, API::sessionID("tok", "path=a&share=s1", later));
  auto with = [&](auto change) {
    upload v = u;
    change(v);
    return API::sessionID("tok", "path=a&share=s1", v);
  };
  // Each entry differs from the original in one input alone, which shows that token, query, ID,
  // size and time all go into the name.
  for (const auto& other : {API::sessionID("tok2", "path=a&share=s1", u), API::sessionID("tok", "path=a&share=s2", u),
                            API::sessionID("tok", "path=b&share=s1", u), with([](upload& v) { v.ID = "r2"; }),
                            with([](upload& v) { v.Size = 10; }), with([](upload& v) { v.MTime = 8; })})
    EXPECT_NE(other, id);
}

TEST_F(transferTest, SmallUploads) {
  // Up to and including 8 MiB the file goes out in one POST with no session. The expectation turns
  // into headers: fresh asks that the name be unused, node and hash ask for the version last seen,
  // and an empty one adds nothing.
  struct row {
    const char* name;
    int64_t size;
    expect pre;
    std::vector<std::pair<std::string, std::string>> headers;
  } rows[] = {
      {"new file of exactly one chunk", 8 * MiB, expect{.fresh = true}, {{"If-None-Match", "*"}}},
      {"changed file", 3, expect{.node = "n1", .hash = "h0"}, {{"X-KLQ-Node", "n1"}, {"If-Match", "\"h0\""}}},
      {"empty file", 0, expect{}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    srv.clear();
    // The answer says size 3 for every row, also for the 8 MiB and the empty file, so the upload
    // has to succeed without comparing that size with its own.
    srv.queue(R::JSON(200, R"({"node":"n7","size":3})"));
    memFile f(pattern(r.size));
    int checks = 0;
    uploadRun run;
    auto c = api.Upload(ctx, root, "a b.txt", f, r.size, run, r.pre, [&] {
      checks++;
      return Error();
    });
    // There are two levels to check: whether the call succeeded, and whether the answer held an
    // item.
    ASSERT_TRUE(c && *c) << (c ? "no item" : c.error().Message());
    EXPECT_EQ((*c)->Node, "n7");
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(run.Hash, base::Sha256Hex(pattern(r.size)));
    auto req = srv.requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].method, "POST");
    EXPECT_EQ(req[0].target, "/api/upload?path=a+b.txt&share=s1");
    std::vector<std::pair<std::string, std::string>> want = {{"User-Agent", "klq-client"},
                                                             {"Authorization", "Bearer tok"},
                                                             {"Content-Type", "application/octet-stream"}};
    want.insert(want.end(), r.headers.begin(), r.headers.end());
    std::vector<std::pair<std::string, std::string>> sent;
    // Leaves out what depends on the connection or on the body length; the remaining headers have
    // to match exactly, order included.
    for (auto& [k, v] : req[0].headers)
      if (!net::EqualFold(k, "Host") && !net::EqualFold(k, "Content-Length") && !net::EqualFold(k, "Connection"))
        sent.emplace_back(k, v);
    EXPECT_EQ(sent, want);
    // EXPECT_TRUE on the comparison keeps a failure from printing two strings of 8 MiB.
    EXPECT_TRUE(req[0].body == pattern(r.size));
  }

  // Authorization goes out even without a token.
  srv.clear();
  srv.queue(R{.status = 204});
  // A copy, so that clearing the token leaves the fixture's api as it was. The 204 has no body,
  // which still counts as success, and a null check function is accepted.
  API anon = api;
  anon.Token = "";
  memFile f("abc");
  uploadRun run;
  EXPECT_TRUE(anon.Upload(ctx, root, "a", f, 3, run, {}, nullptr));
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_TRUE(srv.requests()[0].header("Authorization").has_value());
}

TEST_F(transferTest, UploadFailures) {
  // A file shorter than announced, a read error and a failed check send nothing.
  uploadRun run;
  memFile shortFile("abc");
  // Announces 4 bytes for a file that holds 3. Coming up short means that the file changed under
  // the upload, so the result is ErrInUse and not a read error.
  EXPECT_TRUE(base::Is(api.Upload(ctx, root, "a", shortFile, 4, run, {}, nullptr).error(), ErrInUse));
  memFile broken("abc");
  broken.fail = base::New("disk on fire");
  // The read error has to come through unchanged, so the test compares it for equality instead of
  // looking for a sentinel in it.
  EXPECT_EQ(api.Upload(ctx, root, "a", broken, 3, run, {}, nullptr).error(), broken.fail);
  memFile ok("abc");
  EXPECT_TRUE(base::Is(api.Upload(ctx, root, "a", ok, 3, run, {}, [] { return ErrInUse; }).error(), ErrInUse));
  EXPECT_TRUE(srv.requests().empty());

  // The final answer decides: a conflict, or an error body.
  srv.queue(R::JSON(412, R"({"exists":false,"now":{"node":"n1","hash":"h9"}})"));
  Error err = api.Upload(ctx, root, "a", ok, 3, run, {}, nullptr).error();
  // A 412 becomes a Conflict that carries the server's current item from "now", so the caller can
  // learn the other version's hash without asking again.
  auto* c = base::As<Conflict>(err);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Now);
  EXPECT_EQ(c->Now->Hash, "h9");
  srv.queue(R{.status = 507, .body = "full"});
  err = api.Upload(ctx, root, "a", ok, 3, run, {}, nullptr).error();
  auto* s = base::As<StatusError>(err);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Code, 507);
}

// A session for files above one chunk: each step of the server's script and what went out. Bytes
// the server holds are taken up only when they hash as the session's record says.
TEST_F(transferTest, Sessions) {
  // One byte above the chunk size is the smallest file that needs a session: a middle chunk of
  // 8388608 bytes and a final one of 1.
  const int64_t big = 8 * MiB + 1;
  const std::string content = pattern(big);
  const upload fresh{.ID = "hh", .Size = big, .MTime = 0, .At = 0, .Sum = {}};
  // The record of a session in which the server holds the first n bytes, with the hash of exactly
  // those bytes; it also serves below as the expected value for each Stored call.
  auto held = [&](int64_t n) {
    upload u = fresh;
    u.At = n, u.Sum = base::Sha256Hex(content.substr(0, size_t(n)));
    return u;
  };
  // Named from the plain query, before total and upload are added. At and Sum are no part of the
  // name, so this one id fits every row.
  const std::string id = API::sessionID("tok", "path=big&share=s1", fresh);
  const std::string q = "/api/upload?path=big&share=s1&total=" + std::to_string(big) + "&upload=" + id;
  // The parameters are in alphabetical order, so final=1, when present, comes before offset.
  // Targets are compared as whole strings.
  auto at = [&](int64_t o, bool final) {
    return "/api/upload?" + std::string(final ? "final=1&" : "") + "offset=" + std::to_string(o) +
           "&path=big&share=s1&total=" + std::to_string(big) + "&upload=" + id;
  };
  // The same body under two statuses: 200 answers the opening GET with what the server holds,
  // while 409 answers a POST with the offset to go on from.
  auto offset = [](int64_t n) { return R::JSON(200, "{\"offset\":" + std::to_string(n) + "}"); };
  auto conflict = [](int64_t n) { return R::JSON(409, "{\"offset\":" + std::to_string(n) + "}"); };
  const R done = R::JSON(200, R"({"node":"n1"})"), stored = R{.status = 200}, dropped = R{.status = 204};
  const int64_t c8 = 8 * MiB;

  // The script answers all requests in turn: the GET, then a DELETE where the held bytes are not
  // accepted, then the POSTs. In "resumed" the GET reports 8388608 and the record's hash fits, so
  // a single final POST carries the last byte. An offset past the end is cut back to the file size
  // and finished with an empty POST.
  struct row {
    const char* name;
    upload session;
    std::vector<R> script;
    std::vector<std::string> targets;  // the POSTs after the session GET
    std::vector<int64_t> sizes;        // their body sizes
    int deletes;                       // sessions discarded before the first POST
    std::vector<int> waits;            // seconds
    std::string error;                 // empty: success with n1
  } rows[] = {
      {"new session", fresh, {offset(0), stored, done}, {at(0, false), at(c8, true)}, {c8, 1}, 0, {}, ""},
      {"all there already", held(big), {offset(big), done}, {at(big, true)}, {0}, 0, {}, ""},
      {"offset past the end", held(big), {offset(big + 100), done}, {at(big, true)}, {0}, 0, {}, ""},
      {"resumed", held(c8), {offset(c8), done}, {at(c8, true)}, {1}, 0, {}, ""},
      {"held bytes of another version", [&] {
         // The length fits but the hash does not, so the held bytes cannot be continued: the
         // session is deleted and the upload starts again from 0.
         upload u = held(c8);
         u.Sum = base::Sha256Hex("other");
         return u;
       }(), {offset(c8), dropped, stored, done}, {at(0, false), at(c8, true)}, {c8, 1}, 1, {}, ""},
      {"server further than known", held(c8), {offset(big), dropped, stored, done}, {at(0, false), at(c8, true)},
       {c8, 1}, 1, {}, ""},
      {"held bytes and no record", fresh, {offset(c8), dropped, stored, done}, {at(0, false), at(c8, true)}, {c8, 1},
       1, {}, ""},
      {"restart from 0", fresh, {offset(0), stored, conflict(0), stored, done},
       {at(0, false), at(c8, true), at(0, false), at(c8, true)}, {c8, 1, c8, 1}, 0, {}, ""},
      {"busy, then stored", fresh, {offset(0), R::JSON(409, "{}"), R{.drop = true}, stored, done},
       {at(0, false), at(0, false), at(0, false), at(c8, true)}, {c8, c8, c8, 1}, 0, {1, 2}, ""},
      {"offset beyond the file is no correction", fresh, {offset(0), conflict(big + 1), stored, done},
       {at(0, false), at(0, false), at(c8, true)}, {c8, c8, 1}, 0, {1}, ""},
      {"final conflict", fresh, {offset(0), stored, R::JSON(412, R"({"exists":true})")},
       {at(0, false), at(c8, true)}, {c8, 1}, 0, {}, "на сервере это имя уже занято"},
      {"middle chunk refused", fresh, {offset(0), R{.status = 500}}, {at(0, false)}, {c8}, 0, {}, "сервер ответил 500: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    srv.clear();
    waits.clear();
    for (const auto& s : r.script) srv.queue(s);
    memFile f(content);
    std::vector<upload> noted;
    // Stored is called while Upload runs, so each record is copied into noted and examined
    // afterwards.
    uploadRun run{.Session = r.session, .Stored = [&](const upload& u) { noted.push_back(u); }};
    auto c = api.Upload(ctx, root, "big", f, big, run, expect{.fresh = true}, nullptr);
    if (r.error.empty()) {
      ASSERT_TRUE(c && *c) << (c ? "no item" : c.error().Message());
      EXPECT_EQ((*c)->Node, "n1");
      EXPECT_EQ(run.Hash, base::Sha256Hex(content));
      EXPECT_TRUE(run.Over);
    } else {
      ASSERT_FALSE(c);
      // Messages are compared in Russian, so this depends on the language being the default one.
      EXPECT_EQ(c.error().Message(), r.error);
    }
    auto req = srv.requests();
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(req[0].method, "GET");
    EXPECT_EQ(req[0].target, q);
    EXPECT_FALSE(req[0].header("Content-Type"));
    EXPECT_EQ(int(only("DELETE").size()), r.deletes);
    auto posts = only("POST");
    // An ASSERT, because the loop below indexes both lists by the same i.
    ASSERT_EQ(posts.size(), r.targets.size());
    for (size_t i = 0; i < r.targets.size(); i++) {
      EXPECT_EQ(posts[i].target, r.targets[i]) << i;
      EXPECT_EQ(int64_t(posts[i].body.size()), r.sizes[i]) << i;
      EXPECT_EQ(posts[i].header("If-None-Match"), "*") << i;
      // The offset is taken from the request itself, so the bytes are checked against the position
      // the server was told, also for chunks that are sent again.
      int64_t o = std::stoll(*posts[i].param("offset"));
      EXPECT_TRUE(posts[i].body == content.substr(size_t(o), posts[i].body.size())) << i;
    }
    // Every stored middle chunk is noted with the hash of the bytes up to its end.
    for (const auto& u : noted) {
      EXPECT_EQ(u.ID, "hh");
      // Rebuilds the record from its At alone; equality then shows that the hash covers all bytes
      // from 0 up to there, not just the latest chunk.
      EXPECT_EQ(u, held(u.At));
    }
    std::vector<std::chrono::nanoseconds> want;
    for (int s : r.waits) want.push_back(std::chrono::seconds(s));
    EXPECT_EQ(waits, want);
  }
}

TEST_F(transferTest, SessionGivesUp) {
  const int64_t big = 8 * MiB + 1;
  auto offset0 = R::JSON(200, R"({"offset":0})");

  // A middle chunk that keeps failing is sent five times, with waits of 1 to 4 s; the session stays.
  srv.queue(offset0);
  // Each dropped connection uses up one attempt at the same chunk. Five attempts have four gaps,
  // hence four waits, and none follows the last failure.
  for (int i = 0; i < 5; i++) srv.queue(R{.drop = true});
  memFile f(pattern(big));
  uploadRun run;
  auto c = api.Upload(ctx, root, "big", f, big, run, {}, nullptr);
  ASSERT_FALSE(c);
  EXPECT_FALSE(run.Over) << "the session stays to be taken up";
  EXPECT_EQ(only("POST").size(), 5u);
  EXPECT_TRUE(only("DELETE").empty());
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{1s, 2s, 3s, 4s}));

  // Twenty-one corrections in a row: no progress, and the session is cancelled.
  srv.clear();
  waits.clear();
  const std::string last = std::to_string(8 * MiB);
  srv.queue(R::JSON(200, "{\"offset\":" + last + "}"));
  // The GET already placed the upload at 8388608, so each of these corrections points to where it
  // stands and the final chunk goes out again. Following a correction takes no wait, so without a
  // limit this would loop at full speed.
  for (int i = 0; i < 21; i++) srv.queue(R::JSON(409, "{\"offset\":" + last + "}"));
  srv.queue(R{.status = 204});
  // The bytes the server holds are this file's.
  run = uploadRun{.Session = {.ID = "", .Size = big, .MTime = 0, .At = 8 * MiB,
                              .Sum = base::Sha256Hex(pattern(big).substr(0, 8 * MiB))}};
  c = api.Upload(ctx, root, "big", f, big, run, {}, nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "загрузка не продвигается");
  EXPECT_TRUE(run.Over);
  EXPECT_EQ(only("POST").size(), 21u);
  auto del = only("DELETE");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].param("offset"), last);  // the query as it stood
  EXPECT_EQ(del[0].param("final"), "1");
  EXPECT_TRUE(waits.empty());

  // A file that changed before its last bytes: the session is cancelled, even though the caller's
  // context ended at the same moment.
  srv.clear();
  auto [cc, cancel] = base::WithCancel(ctx);
  srv.queue(offset0);
  srv.queue(R{.status = 200});
  srv.queue(R{.status = 204});
  // The check runs once the middle chunk is stored and before the final one is sent, which leaves
  // one POST. By then cc has ended, so the DELETE can only arrive if it does not depend on that
  // context.
  c = api.Upload(cc, root, "big", f, big, run, {}, [cancel = cancel] {
    cancel();
    return ErrInUse;
  });
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrInUse));
  EXPECT_EQ(only("POST").size(), 1u);
  del = only("DELETE");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].param("offset"), "0");  // the query as it stood
  EXPECT_FALSE(del[0].param("final"));

  // A file that shrank under the upload: ErrInUse, and the session is cancelled.
  srv.clear();
  srv.queue(R::JSON(200, R"({"offset":0})"));
  srv.queue(R{.status = 204});
  // Holds 1 MiB where 8 MiB are needed for the first chunk, so the shortage shows before any POST
  // goes out.
  memFile shrunk(pattern(MiB));
  c = api.Upload(ctx, root, "big", shrunk, big, run, {}, nullptr);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrInUse));
  EXPECT_TRUE(only("POST").empty());
  EXPECT_EQ(only("DELETE").size(), 1u);

  // A failure while the caller gives up: no retry, no wait, the session stays.
  srv.clear();
  waits.clear();
  auto [cc2, cancel2] = base::WithCancel(ctx);
  srv.queue(offset0);
  // The GET takes the queued answer and the POST comes here. The context is cancelled while that
  // request is under way, and since no answer ever follows, cancelling is the only thing that can
  // end it.
  srv.handle([cancel2 = cancel2](const RecordedRequest&) {
    cancel2();
    return R{.hang = true};
  });
  c = api.Upload(cc2, root, "big", f, big, run, {}, nullptr);
  ASSERT_FALSE(c);
  // The caller has to see the cancellation itself and not a connection error, which would look
  // like a failure worth retrying.
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled)) << c.error().Message();
  EXPECT_EQ(only("POST").size(), 1u);
  EXPECT_TRUE(only("DELETE").empty());
  EXPECT_TRUE(waits.empty());
}

TEST(ctxReader, StopsWhenCancelled) {
  memFile f("abcdef");
  auto [c, cancel] = base::WithCancel(Context());
  ctxReader r(c, f);
  char buf[3];
  // value_or(0) turns a failed read into a mismatch instead of dereferencing an error. Offset 2
  // with room for 3 gives "cde" out of "abcdef".
  ASSERT_EQ(r.ReadAt(buf, 2).value_or(0), 3u);
  EXPECT_EQ(std::string(buf, 3), "cde");
  cancel();
  // Offset 0 could still be read from the file, so an error here comes from the context, which has
  // to be looked at on each read and not only when the reader is built.
  auto n = r.ReadAt(buf, 0);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::ErrCanceled));
}

}  // namespace
}  // namespace klq::dc
