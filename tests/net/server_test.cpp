#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio.hpp>

#include "base/context.h"
#include "net/client.h"
#include "net/gate.h"
#include "net/server.h"

namespace klq::net {
namespace {

// Handlers drop the result of their replies: a reply that fails shows in the client's request.

using namespace std::chrono_literals;
using base::Context;
using testing::Gate;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::unique_ptr<Server> Listen(ServerOptions o = {}) {
  auto s = Server::Listen("127.0.0.1:0", o);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

struct Answer {
  int status = 0;
  std::string body;
  std::string error;
};

Answer Do(Client& c, Request req) {
  auto resp = c.Send(Context(), std::move(req));
  if (!resp) return {0, "", resp.error().Message()};
  auto body = ReadAll(*resp->body);
  if (!body) return {resp->status, "", body.error().Message()};
  return {resp->status, *body, ""};
}

Handler Says(std::string what) {
  return [what](ServerRequest& r, ResponseWriter& w) { (void)w.Reply(200, what + " " + r.path); };
}

TEST(Server, Routes) {
  auto srv = Listen();
  ASSERT_TRUE(srv);
  srv->Handle("GET", "/api/list", Says("list"));
  srv->Handle("", "/any", Says("any"));
  srv->HandlePrefix("GET", "/start/", Says("start"));
  srv->HandlePrefix("GET", "/start/deep/", Says("deep"));
  srv->Start();
  auto client = NewClient();
  const std::string base = "http://" + srv->Address();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/api/list", 200, "list /api/list"},
      {"GET", "/api/list?x=1", 200, "list /api/list"},
      {"POST", "/api/list", 405, nullptr},
      {"DELETE", "/any", 200, "any /any"},
      {"GET", "/start/abc", 200, "start /start/abc"},
      {"GET", "/start/deep/x", 200, "deep /start/deep/x"},
      {"GET", "/start/a%20b", 200, "start /start/a b"},
      {"GET", "/start", 404, nullptr},
      {"GET", "/api/list/", 404, nullptr},
      {"HEAD", "/api/list", 405, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Answer a = Do(*client, {.method = c.method, .url = base + c.path});
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.status, c.status);
    if (c.body) {
      EXPECT_EQ(a.body, c.body);
    }
  }
  auto other = Listen();
  ASSERT_TRUE(other);
  other->Fallback([](ServerRequest&, ResponseWriter& w) { (void)w.Reply(418, "teapot"); });
  other->Start();
  Answer a = Do(*client, {.url = "http://" + other->Address() + "/nothing"});
  EXPECT_EQ(a.status, 418);
  EXPECT_EQ(a.body, "teapot");
}

TEST(Server, QueryFormAndRemote) {
  auto srv = Listen();
  ASSERT_TRUE(srv);
  srv->Handle("POST", "/form", [](ServerRequest& r, ResponseWriter& w) {
    auto form = r.Form();
    if (!form) return (void)(void)w.Reply(400, form.error().Message());
    std::string out = "q=" + r.query.Get("q") + " server=" + form->Get("server") + " n=" +
                      std::to_string(form->All("n").size()) + " remote=" + r.remote.substr(0, r.remote.find(':'));
    (void)w.Reply(200, out);
  });
  srv->Start();
  auto client = NewClient();
  Answer a = Do(*client, {.method = "POST",
                          .url = "http://" + srv->Address() + "/form?q=a+b%26c",
                          .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                          .body = "server=https%3A%2F%2Ffiles.example.com&n=1&n=2"});
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.body, "q=a b&c server=https://files.example.com n=2 remote=127.0.0.1");
  // Another content type gives no form values.
  a = Do(*client, {.method = "POST",
                   .url = "http://" + srv->Address() + "/form",
                   .headers = {{"Content-Type", "application/json"}},
                   .body = "server=x"});
  EXPECT_EQ(a.body, "q= server= n=0 remote=127.0.0.1");
}

TEST(Server, GracefulStopLetsRequestsFinish) {
  auto srv = Listen();
  ASSERT_TRUE(srv);
  Gate entered, gate;
  srv->Handle("GET", "/work", [&](ServerRequest& r, ResponseWriter& w) {
    entered.Open();
    gate.Wait(r.ctx);
    (void)w.Reply(200, "done");
  });
  srv->Start();
  const std::string url = "http://" + srv->Address() + "/work";
  auto client = NewClient();
  Answer answer;
  std::thread req([&] { answer = Do(*client, {.url = url}); });
  entered.Wait();
  base::Error stop_err = base::New("not returned");
  std::thread stopper([&] { stop_err = srv->Stop(30s); });
  // Once the listener is gone new connections fail; only then let the running request end.
  auto probe = NewClient();
  while (Do(*probe, {.url = "http://" + srv->Address() + "/other"}).status != 0) {
  }
  gate.Open();
  req.join();
  stopper.join();
  EXPECT_FALSE(stop_err) << stop_err.Message();
  EXPECT_EQ(answer.error, "");
  EXPECT_EQ(answer.body, "done");
}

TEST(Server, StopClosesWhatOutlivesGrace) {
  auto srv = Listen();
  ASSERT_TRUE(srv);
  Gate entered, never;
  std::atomic<bool> ctx_ended{false};
  srv->Handle("GET", "/hang", [&](ServerRequest& r, ResponseWriter& w) {
    if (w.WriteHeader(200, 100)) return;
    (void)w.Write("partial");
    entered.Open();
    never.Wait(r.ctx);
    ctx_ended = r.ctx.Done();
  });
  srv->Start();
  auto client = NewClient();
  Answer answer;
  std::thread req([&] { answer = Do(*client, {.url = "http://" + srv->Address() + "/hang"}); });
  entered.Wait();
  base::Error err = srv->Stop(50ms);
  req.join();
  EXPECT_TRUE(err);
  EXPECT_TRUE(ctx_ended.load());
  EXPECT_NE(answer.error, "") << "the client must see the body cut short";
}

TEST(Server, HeaderReadTimeLimit) {
  auto srv = Listen({.header_timeout = 100ms});
  ASSERT_TRUE(srv);
  srv->Handle("GET", "/", Says("root"));
  srv->Start();
  asio::io_context io;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), srv->Port());
  // A head that never ends, and a kept-alive connection that stays idle: both are closed.
  for (const std::string_view sent : {std::string_view("GET / HTTP/1.1\r\nHost: x\r\n"),
                                      std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")}) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(ep, ec);
    ASSERT_FALSE(ec) << ec.message();
    asio::write(s, asio::buffer(sent), ec);
    ASSERT_FALSE(ec);
    std::string got;
    char buf[4096];
    for (;;) {
      const size_t n = s.read_some(asio::buffer(buf), ec);
      got.append(buf, n);
      if (ec) break;
    }
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    if (sent.ends_with("\r\n\r\n")) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    } else {
      EXPECT_EQ(got, "");
    }
  }
}

TEST(Server, UploadCutShortIsAnError) {
  auto srv = Listen();
  ASSERT_TRUE(srv);
  Gate done;
  std::string outcome;
  srv->Handle("PUT", "/up", [&](ServerRequest& r, ResponseWriter& w) {
    auto body = r.ReadBody();
    outcome = body ? "read " + std::to_string(body->size()) + " bytes" : "error";
    done.Open();
    (void)w.Reply(200, "");
  });
  srv->Start();
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv->Port()), ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string head = "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'u');
  asio::write(s, asio::buffer(head), ec);
  ASSERT_FALSE(ec);
  s.close();
  done.Wait();
  EXPECT_EQ(outcome, "error");
}

TEST(Server, OversizedHeadIsRefused) {
  auto srv = Listen({.max_header_bytes = 1024});
  ASSERT_TRUE(srv);
  srv->Handle("GET", "/", Says("root"));
  srv->Start();
  auto client = NewClient();
  Answer a = Do(*client, {.url = "http://" + srv->Address() + "/", .headers = {{"X-Big", std::string(4000, 'b')}}});
  EXPECT_EQ(a.status, 431);
}

}  // namespace
}  // namespace klq::net
