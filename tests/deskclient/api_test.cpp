// The server client against a server that records the wire: exact requests, and what every kind
// of answer turns into.
#include "deskclient/api.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "net/http.h"
#include "support/recording_server.h"
#include "tr/tr.h"

namespace klq::dc {
namespace {

using nlohmann::json;
using testing::RecordedRequest;
using testing::RecordingServer;
using testing::ScriptedResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers the client chose, in wire order: what HTTP/1.1 itself needs is left out.
Headers chosen(const RecordedRequest& r) {
  Headers out;
  for (auto& [k, v] : r.headers)
    if (!net::EqualFold(k, "Host") && !net::EqualFold(k, "Content-Length") && !net::EqualFold(k, "Connection"))
      out.emplace_back(k, v);
  return out;
}

struct apiTest : ::testing::Test {
  RecordingServer srv;
  API api{.Base = srv.base(), .Token = "tok", .HTTP = NewHTTP()};
  Context ctx;
};

TEST_F(apiTest, WireForm) {
  Root all{.Key = "k", .Share = "S 1", .Link = "L", .Disk = "D"};
  Root disk{.Key = "k", .Disk = "D"};
  const Headers ua{{"User-Agent", "klq-client"}, {"Authorization", "Bearer tok"}};
  auto with = [&](Headers extra) {
    Headers h = ua;
    h.emplace_back("Content-Type", "application/json");
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  struct row {
    const char* name;
    std::function<void(const API&)> call;
    std::string method, target;
    Headers headers;
    std::string body;  // JSON, or empty for none
  } rows[] = {
      {"device", [&](const API& a) { (void)a.ThisDevice(ctx); }, "GET", "/api/device", ua, ""},
      {"anonymous device",
       [&](const API& a) {
         API anon = a;
         anon.Token = "";
         (void)anon.ThisDevice(ctx);
       },
       "GET", "/api/device", {{"User-Agent", "klq-client"}}, ""},
      {"disconnect", [&](const API& a) { (void)a.Disconnect(ctx); }, "DELETE", "/api/device", ua, ""},
      {"roots", [&](const API& a) { (void)a.Roots(ctx); }, "GET", "/api/sync/roots", ua, ""},
      {"changes, disk only, with cursor", [&](const API& a) { (void)a.Changes(ctx, disk, "c 1/2"); }, "GET",
       "/api/sync/changes?cursor=c+1%2F2&disk=D&limit=5000", ua, ""},
      {"changes, every key", [&](const API& a) { (void)a.Changes(ctx, all, ""); }, "GET",
       "/api/sync/changes?disk=D&limit=5000&link=L&share=S+1", ua, ""},
      {"list", [&](const API& a) { (void)a.List(ctx, all, "a b/ü"); }, "GET",
       "/api/files?disk=D&link=L&path=a+b%2F%C3%BC&share=S+1", ua, ""},
      {"list of the top", [&](const API& a) { (void)a.List(ctx, Root{}, ""); }, "GET", "/api/files?path=", ua, ""},
      {"mkdir", [&](const API& a) { (void)a.Mkdir(ctx, disk, "x/y"); }, "POST", "/api/mkdir?disk=D",
       with({{"If-None-Match", "*"}}), R"({"path":"x/y"})"},
      {"rename", [&](const API& a) { (void)a.Rename(ctx, disk, "a", "b/c", "n1"); }, "POST", "/api/rename?disk=D",
       with({{"X-KLQ-Node", "n1"}}), R"({"from":"a","to":"b/c"})"},
      {"rename without node", [&](const API& a) { (void)a.Rename(ctx, Root{}, "a", "b", ""); }, "POST",
       "/api/rename", with({}), R"({"from":"a","to":"b"})"},
      {"trash", [&](const API& a) { (void)a.Trash(ctx, disk, "a", "n1", "ab12"); }, "POST", "/api/trash?disk=D",
       with({{"X-KLQ-Node", "n1"}, {"If-Match", "\"ab12\""}}), R"({"path":"a"})"},
      {"trash by hash only", [&](const API& a) { (void)a.Trash(ctx, disk, "a", "", "ab12"); }, "POST",
       "/api/trash?disk=D", with({{"If-Match", "\"ab12\""}}), R"({"path":"a"})"},
      {"usage", [&](const API& a) { (void)a.Usage(ctx); }, "GET", "/api/me", ua, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    srv.clear();
    srv.queue(ScriptedResponse{.status = 204});
    r.call(api);
    auto got = srv.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, r.method);
    EXPECT_EQ(got[0].target, r.target);
    EXPECT_EQ(chosen(got[0]), r.headers);
    if (r.body.empty())
      EXPECT_EQ(got[0].body, "");
    else
      EXPECT_EQ(json::parse(got[0].body, nullptr, false), json::parse(r.body));
  }
}

// What each answer turns into.
TEST_F(apiTest, Answers) {
  using R = ScriptedResponse;
  auto status = [](const Error& err) { auto* s = base::As<StatusError>(err); return s ? s->Code : -1; };
  Root root{.Key = "k", .Disk = "D"};

  struct row {
    const char* name;
    R answer;
    std::function<void(const API&)> check;
  } rows[] = {
      {"roots", R::JSON(200, R"({"roots":[{"key":"mine","section":"mine","feed":true,"extra":1}]})"),
       [&](const API& a) {
         auto r = a.Roots(ctx);
         ASSERT_TRUE(r) << r.error().Message();
         ASSERT_EQ(r->size(), 1u);
         EXPECT_EQ((*r)[0], (Root{.Key = "mine", .Section = "mine", .Feed = true}));
       }},
      {"no roots", R::JSON(200, R"({"roots":[]})"),
       [&](const API& a) { EXPECT_EQ(a.Roots(ctx).error().Message(), "сервер не назвал ни одного раздела"); }},
      {"roots not JSON", R::JSON(200, "<html>"),
       [&](const API& a) {
         auto r = a.Roots(ctx);
         ASSERT_FALSE(r);
         EXPECT_EQ(status(r.error()), -1);
       }},
      {"roots of the wrong type", R::JSON(200, R"({"roots":[{"key":5}]})"),
       [&](const API& a) { EXPECT_FALSE(a.Roots(ctx)); }},
      {"roots cut short", R{.status = 200, .body = R"({"roots":[{"key")", .claimLength = 500},
       [&](const API& a) { EXPECT_FALSE(a.Roots(ctx)); }},
      {"connection closed", R{.drop = true}, [&](const API& a) { EXPECT_FALSE(a.Roots(ctx)); }},
      {"redirect not followed", R{.status = 302, .headers = {{"Location", "/elsewhere"}}},
       [&](const API& a) { EXPECT_EQ(status(a.Roots(ctx).error()), 302); }},
      {"error body not JSON", R{.status = 500, .body = "<h1>oops</h1>"},
       [&](const API& a) {
         auto err = a.Roots(ctx).error();
         auto* s = base::As<StatusError>(err);
         ASSERT_TRUE(s);
         EXPECT_EQ(s->Code, 500);
         EXPECT_EQ(s->Text, "");
         EXPECT_FALSE(s->Reset);
         EXPECT_EQ(err.Message(), "сервер ответил 500: ");
       }},
      {"reset", R::JSON(410, R"({"error":"start again","reset":true})"),
       [&](const API& a) {
         auto err = a.Changes(ctx, root, "c").error();
         auto* s = base::As<StatusError>(err);
         ASSERT_TRUE(s);
         EXPECT_EQ(s->Text, "start again");
         EXPECT_TRUE(s->Reset);
         EXPECT_EQ(err.Message(), "сервер ответил 410: start again");
       }},
      {"feed page", R::JSON(200, R"({"changes":[{"node":"n","name":"a","size":3},{"node":"m","gone":true}],
                                      "cursor":"c2","more":true})"),
       [&](const API& a) {
         auto p = a.Changes(ctx, root, "");
         ASSERT_TRUE(p) << p.error().Message();
         EXPECT_EQ(p->changes, (std::vector<Change>{{.Node = "n", .Name = "a", .Size = 3}, {.Node = "m", .Gone = true}}));
         EXPECT_EQ(p->cursor, "c2");
         EXPECT_TRUE(p->more);
       }},
      {"feed without cursor", R::JSON(200, R"({"changes":[],"cursor":"","more":true})"),
       [&](const API& a) { EXPECT_EQ(a.Changes(ctx, root, "").error().Message(), "лента изменений без курсора"); }},
      {"listing", R::JSON(200, R"({"entries":[{"name":"x","dir":true}]})"),
       [&](const API& a) {
         auto l = a.List(ctx, root, "");
         ASSERT_TRUE(l);
         EXPECT_EQ(*l, (std::vector<Change>{{.Name = "x", .Dir = true}}));
       }},
      {"changed item", R::JSON(200, R"({"node":"n9","name":"d","dir":true})"),
       [&](const API& a) {
         auto c = a.Mkdir(ctx, root, "d");
         ASSERT_TRUE(c && *c);
         EXPECT_EQ(**c, (Change{.Node = "n9", .Name = "d", .Dir = true}));
       }},
      {"changed item without node", R::JSON(200, R"({"name":"d"})"),
       [&](const API& a) { EXPECT_EQ(a.Mkdir(ctx, root, "d").error().Message(), "сервер не назвал файл"); }},
      {"no content", R{.status = 204},
       [&](const API& a) {
         auto c = a.Mkdir(ctx, root, "d");
         ASSERT_TRUE(c);
         EXPECT_FALSE(*c);
       }},
      {"conflict without body", R{.status = 412},
       [&](const API& a) {
         auto err = a.Mkdir(ctx, root, "d").error();
         auto* c = base::As<Conflict>(err);
         ASSERT_TRUE(c);
         EXPECT_FALSE(c->Exists);
         EXPECT_FALSE(c->Now);
         EXPECT_EQ(err.Message(), "на сервере уже другая версия");
       }},
      {"name taken", R::JSON(412, R"({"exists":true,"now":{"node":"n2","name":"b"}})"),
       [&](const API& a) {
         auto err = a.Rename(ctx, root, "a", "b", "n1").error();
         auto* c = base::As<Conflict>(err);
         ASSERT_TRUE(c);
         EXPECT_TRUE(c->Exists);
         ASSERT_TRUE(c->Now);
         EXPECT_EQ(c->Now->Node, "n2");
         EXPECT_EQ(err.Message(), "на сервере это имя уже занято");
       }},
      {"conflict body that does not decode", R::JSON(412, R"({"exists":"yes","now":{"node":"n2"}})"),
       [&](const API& a) {
         Error err = a.Trash(ctx, root, "a", "", "");
         auto* c = base::As<Conflict>(err);
         ASSERT_TRUE(c);
         EXPECT_FALSE(c->Exists);
         EXPECT_FALSE(c->Now);
       }},
      {"trash", R::JSON(200, R"({"node":"n"})"), [&](const API& a) { EXPECT_FALSE(a.Trash(ctx, root, "a", "", "")); }},
      {"trash refused", R{.status = 423}, [&](const API& a) { EXPECT_EQ(status(a.Trash(ctx, root, "a", "", "")), 423); }},
      {"device", R::JSON(200, R"({"Id":"d1","name":"PC","LOGIN":"u","wipe":false})"),
       [&](const API& a) {
         auto d = a.ThisDevice(ctx);
         ASSERT_TRUE(d) << d.error().Message();
         EXPECT_EQ(d->ID, "d1");
         EXPECT_EQ(d->Name, "PC");
         EXPECT_EQ(d->Login, "u");
         EXPECT_FALSE(d->Gone);
       }},
      {"device gone", R::JSON(401, R"({"GONE":true,"Wipe":true,"why":"lost"})"),
       [&](const API& a) {
         auto d = a.ThisDevice(ctx);
         ASSERT_TRUE(d);
         EXPECT_TRUE(d->Gone && d->Wipe);
         EXPECT_EQ(d->Why, "lost");
       }},
      {"token refused", R::JSON(401, R"({"error":"no"})"),
       [&](const API& a) {
         Error err = a.ThisDevice(ctx).error();
         auto* s = base::As<StatusError>(err);
         ASSERT_TRUE(s);
         EXPECT_EQ(s->Code, 401);
         EXPECT_EQ(s->Text, "");
       }},
      {"token refused, no body", R{.status = 401},
       [&](const API& a) { EXPECT_EQ(status(a.ThisDevice(ctx).error()), 401); }},
      {"device not JSON", R::JSON(200, "hello"),
       [&](const API& a) {
         auto d = a.ThisDevice(ctx);
         ASSERT_FALSE(d);
         EXPECT_EQ(status(d.error()), -1);
       }},
      {"device elsewhere", R{.status = 404}, [&](const API& a) { EXPECT_EQ(status(a.ThisDevice(ctx).error()), 404); }},
      {"disconnected", R{.status = 204}, [&](const API& a) { EXPECT_FALSE(a.Disconnect(ctx)); }},
      {"disconnect refused", R{.status = 200}, [&](const API& a) { EXPECT_EQ(status(a.Disconnect(ctx)), 200); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    srv.clear();
    srv.queue(r.answer);
    r.check(api);
    EXPECT_EQ(srv.requests().size(), 1u);
  }
}

TEST_F(apiTest, Usage) {
  struct row {
    const char* body;
    bool some;
    int64_t used, limit;
    bool limited;
    int percent;
  } rows[] = {
      {R"({"used":5})", true, 5, 0, false, 100},
      {R"({"Used":0})", true, 0, 0, false, 0},
      {R"({"USED":50,"room":200})", true, 50, 200, true, 25},
      {R"({"used":1,"quota":3,"room":1000})", true, 1, 3, true, 33},
      {R"({"used":1,"quota":null,"Room":2})", true, 1, 2, true, 50},
      {R"({"used":-4,"quota":-1})", true, 0, 0, true, 0},
      {R"({"used":7,"quota":5})", true, 7, 5, true, 100},
      {R"({"used":2,"quota":1000})", true, 2, 1000, true, 0},
      {R"({"used":null})", false, 0, 0, false, 0},
      {R"({})", false, 0, 0, false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    srv.queue(ScriptedResponse::JSON(200, r.body));
    auto u = api.Usage(ctx);
    ASSERT_TRUE(u) << u.error().Message();
    ASSERT_EQ(u->has_value(), r.some);
    if (!r.some) continue;
    EXPECT_EQ((*u)->Used, r.used);
    EXPECT_EQ((*u)->Limit, r.limit);
    EXPECT_EQ((*u)->Limited, r.limited);
    EXPECT_EQ((*u)->Percent(), r.percent);
  }
  srv.queue(ScriptedResponse::JSON(200, R"({"used":"5"})"));
  EXPECT_FALSE(api.Usage(ctx));

  EXPECT_EQ((Usage{.Used = 1536, .Limit = 10LL << 30, .Limited = true}).Text(), "Занято 1,5 КБ из 10 ГБ");
  EXPECT_EQ((Usage{.Used = 5}).Text(), "Занято 5 Б");
  ASSERT_TRUE(tr::Set("en"));
  EXPECT_EQ((Usage{.Used = 1536, .Limit = 10LL << 30, .Limited = true}).Text(), "1.5 KB of 10 GB used");
  ASSERT_TRUE(tr::Set("ru"));
}

TEST(sizeText, Units) {
  struct row {
    int64_t n;
    const char* text;
  } rows[] = {
      {0, "0 Б"},
      {1023, "1023 Б"},
      {1024, "1,0 КБ"},
      {10239, "10,0 КБ"},
      {10240, "10 КБ"},
      {3 << 19, "1,5 МБ"},
      {10 << 20, "10 МБ"},
      {1000LL << 30, "1000 ГБ"},
      {5LL << 40, "5,0 ТБ"},
      {2048LL << 40, "2048 ТБ"},
  };
  for (const auto& r : rows) EXPECT_EQ(sizeText(r.n), r.text) << r.n;
  ASSERT_TRUE(tr::Set("en"));
  EXPECT_EQ(sizeText(3 << 19), "1.5 MB");
  ASSERT_TRUE(tr::Set("ru"));
}

TEST(CleanBase, Addresses) {
  struct row {
    const char* typed;
    const char* base;  // nullptr: the error below
    const char* error;
  } rows[] = {
      {"  files.example.org \t", "https://files.example.org", nullptr},
      {"\u00a0files.example.org\u3000", "https://files.example.org", nullptr},  // pasted from a page
      {"HTTP://Files.example.org:8080/some/path?q=1#f", "http://Files.example.org:8080", nullptr},
      {"https://[::1]:9/x", "https://[::1]:9", nullptr},
      {"ftp://files.example.org", nullptr, "адрес сервера не похож на правильный"},
      {"https://me@files.example.org", nullptr, "адрес сервера не похож на правильный"},
      // Escapes in the host must not turn into a user part, a path or a port.
      {"https://me%40files.example.org", nullptr, "адрес сервера не похож на правильный"},
      {"files.example.org%2Fx", nullptr, "адрес сервера не похож на правильный"},
      {"files.example.org%3A99", nullptr, "адрес сервера не похож на правильный"},
      {"https://", nullptr, "адрес сервера не похож на правильный"},
      {"   ", nullptr, "укажите адрес сервера"},
      {" \u00a0", nullptr, "укажите адрес сервера"},
      {"", nullptr, "укажите адрес сервера"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.typed);
    auto b = CleanBase(r.typed);
    if (r.base) {
      ASSERT_TRUE(b) << b.error().Message();
      EXPECT_EQ(*b, r.base);
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().Message(), r.error);
    }
  }
}

TEST_F(apiTest, CancellingEndsTheRequest) {
  auto [c, cancel] = base::WithCancel(ctx);
  srv.handle([cancel = cancel](const RecordedRequest&) {
    cancel();
    return ScriptedResponse{.hang = true};
  });
  auto r = api.Roots(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Message();
}

}  // namespace
}  // namespace klq::dc
