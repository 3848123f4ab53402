#include <gtest/gtest.h>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif
#ifdef __linux__
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio.hpp>

#include "base/context.h"
#include "net/client.h"
#include "net/gate.h"
#include "net/raw.h"
#include "net/server.h"

namespace klq::net {
namespace {

// Handlers drop the result of their replies: a reply that fails shows in the client's request.

using namespace std::chrono_literals;
using base::Context;
using testing::Gate;
using testing::Raw;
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
  srv->Handle("GET", "/task", [&](ServerRequest& r, ResponseWriter& w) {
    entered.Open();
    gate.Wait(r.ctx);
    (void)w.Reply(200, "done");
  });
  srv->Start();
  const std::string url = "http://" + srv->Address() + "/task";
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

TEST(Server, MalformedHeadsGet400) {
  auto srv = Listen();
  ASSERT_TRUE(srv);
  srv->Handle("", "/", [](ServerRequest& r, ResponseWriter& w) {
    auto body = r.ReadBody();
    (void)w.Reply(200, body ? *body : "");
  });
  srv->Start();
  const char* heads[] = {
      "Content-Length: -1\r\n",
      "Content-Length: 1, 2\r\n",
      "Content-Length: abc\r\n",
      "Content-Length: 0x10\r\n",
      "Content-Length: +5\r\n",
      "Content-Length: 18446744073709551616\r\n",
      "Content-Length: 3\r\nContent-Length: 4\r\n",
      "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
      "X-Odd: a\rb\r\n",
      "Transfer-Encoding: gzip, chunked, gzip\r\n",
  };
  for (const char* h : heads) {
    SCOPED_TRACE(h);
    Raw c(srv->Port());
    ASSERT_TRUE(c.connected());
    (void)c.Send(std::string("POST / HTTP/1.1\r\nHost: x\r\n") + h + "\r\nabcd");
    EXPECT_TRUE(c.ReadToEnd().starts_with("HTTP/1.1 400 ")) << "a malformed head is answered, then closed";
  }
}

// Slow and idle clients hold no thread: a normal request is answered at once however many of them
// there are. No time limit cuts them off, however long a loaded machine takes to open them all.
TEST(Server, SlowClientsDoNotHoldUpOthers) {
  auto srv = Listen({.header_timeout = 10min, .min_body_rate = 0});
  ASSERT_TRUE(srv);
  srv->Handle("", "/", [](ServerRequest& r, ResponseWriter& w) {
    auto body = r.ReadBody();
    (void)w.Reply(200, body ? "got " + std::to_string(body->size()) : "error");
  });
  srv->Start();
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 900; i++) {
    auto c = std::make_unique<Raw>(srv->Port());
    ASSERT_TRUE(c->connected());
    switch (i % 3) {
      case 0:  // a head on its way
        ASSERT_FALSE(c->Send("GET / HTTP/1.1\r\nHo"));
        break;
      case 1:  // a body that trickles
        ASSERT_FALSE(c->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nab"));
        break;
      default:  // idle
        break;
    }
    slow.push_back(std::move(c));
  }
  auto client = NewClient();
  for (int i = 0; i < 3; i++) {
    Answer a = Do(*client, {.method = "POST", .url = "http://" + srv->Address() + "/", .body = "hello"});
    EXPECT_EQ(a.body, "got 5") << a.error;
  }
  // The slow ones were still being served all along: they finish as ordinary requests.
  ASSERT_FALSE(slow[0]->Send("st: x\r\n\r\n"));
  const std::string head = slow[0]->ReadResponse();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  ASSERT_FALSE(slow[1]->Send(std::string(100000 - 2, 'c')));
  const std::string body = slow[1]->ReadResponse();
  EXPECT_NE(body.find("got 100000"), std::string::npos) << body;
}

TEST(Server, LimitsCloseSlowAndSurplusConnections) {
  auto srv = Listen({.header_timeout = 10min, .min_body_rate = 1000, .body_grace = 200ms, .max_idle = 4});
  ASSERT_TRUE(srv);
  std::atomic<int> cut{0};
  srv->Handle("", "/", [&](ServerRequest& r, ResponseWriter& w) {
    auto body = r.ReadBody();
    if (!body) cut++;
    (void)w.Reply(200, body ? "whole" : "cut");
  });
  srv->Start();
  // A body far below the minimum rate is cut off: a byte every 100 ms is a hundredth of it. The
  // loop's bound is only there for a server that never cuts it.
  Raw trickle(srv->Port());
  ASSERT_FALSE(trickle.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  for (int i = 0; i < 600 && cut == 0; i++) {
    (void)trickle.Send("x");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(cut.load(), 1);
  // Beyond the idle limit the oldest idle connections go, once the server has taken the newer ones;
  // the newest stay usable.
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 8; i++) idle.push_back(std::make_unique<Raw>(srv->Port(), 60s));
  for (int i = 0; i < 4; i++) {
    boost::system::error_code end;
    EXPECT_EQ(idle[i]->ReadToEnd(&end), "");
    EXPECT_NE(end, asio::error::timed_out) << "connection " << i << " should have been closed";
  }
  for (int i = 4; i < 8; i++) {
    ASSERT_FALSE(idle[i]->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(idle[i]->ReadResponse().ends_with("\r\n\r\nwhole")) << i;
  }
}

// An answer given before the body is read reaches a client that sends the whole body first, and
// the connection goes on serving.
TEST(Server, EarlyAnswerWhileTheClientStillSends) {
  auto srv = Listen();
  ASSERT_TRUE(srv);
  srv->Handle("POST", "/early", [](ServerRequest&, ResponseWriter& w) { (void)w.Reply(409, "elsewhere"); });
  srv->Handle("GET", "/next", Says("next"));
  srv->Start();
  Raw c(srv->Port());
  ASSERT_TRUE(c.connected());
  const std::string body(8 << 20, 'b');
  ASSERT_FALSE(c.Send("POST /early HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body));
  EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 409 "));
  ASSERT_FALSE(c.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.ReadResponse().ends_with("next /next"));
}

TEST(Server, FileBodies) {
  const std::string path = (std::filesystem::temp_directory_path() / "klq-net-file-body").string();
  std::string content;
  for (int i = 0; i < 300000; i++) content += char('a' + i % 26);
  {
    std::ofstream f(path, std::ios::binary);
    f << content;
  }
  auto srv = Listen();
  ASSERT_TRUE(srv);
  srv->Handle("GET", "/file", [&](ServerRequest& r, ResponseWriter& w) {
    const uint64_t at = std::stoull(r.query.Get("at")), n = std::stoull(r.query.Get("n"));
    const bool chunked = r.query.Has("chunked");
#ifdef _WIN32
    int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
    int fd = ::open(path.c_str(), O_RDONLY);
#endif
    ASSERT_GE(fd, 0);
    if (!w.WriteHeader(200, chunked ? -1 : int64_t(n))) {
      if (w.WriteFile(fd, at, n)) w.Abort();
    }
#ifdef _WIN32
    _close(fd);
#else
    ::close(fd);
#endif
  });
  srv->Start();
  auto client = NewClient();
  struct Case {
    uint64_t at, n;
    bool chunked;
    bool whole;
  };
  for (const Case c : {Case{0, 300000, false, true}, Case{12345, 1000, false, true}, Case{299999, 1, true, true},
                       Case{100, 250000, true, true}, Case{299000, 5000, false, false}}) {
    SCOPED_TRACE(std::to_string(c.at) + "+" + std::to_string(c.n));
    std::string url = "http://" + srv->Address() + "/file?at=" + std::to_string(c.at) + "&n=" + std::to_string(c.n);
    Answer a = Do(*client, {.url = url + (c.chunked ? "&chunked=1" : "")});
    if (c.whole) {
      EXPECT_EQ(a.error, "");
      EXPECT_TRUE(a.body == content.substr(c.at, c.n)) << a.body.size() << " bytes";
    } else {
      EXPECT_NE(a.error, "") << "a file that ends early cuts the body short";
    }
  }
  std::filesystem::remove(path);
}

#ifdef __linux__
// A server in a child process that may hold 1,024 descriptors (soft and hard limit), keeping idle
// connections for an hour, so that nothing but making room lets a request in. With exhaust, the
// process's own files take all descriptors but a few, so that accept itself runs out.
struct Limited {
  pid_t pid = -1;
  uint16_t port = 0;
  int ctl = -1;  // the child ends when this closes
};

Limited StartLimited(bool exhaust) {
  int up[2], ctl[2];
  if (pipe(up) != 0 || pipe(ctl) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(up[0]);
    close(ctl[1]);
    const rlimit r{1024, 1024};
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) _exit(2);
    auto s = Server::Listen("127.0.0.1:0", {.header_timeout = std::chrono::hours(1)});
    if (!s) _exit(3);
    (*s)->Handle("GET", "/hello", Says("hello"));
    (*s)->Start();
    std::vector<int> held;
    if (exhaust) {
      // The sanitizers check a type they meet for the first time with a pipe, which they cannot
      // open once descriptors run out: meet those of accept and of its error beforehand.
      {
        Raw warm((*s)->Port());
        (void)warm.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        (void)warm.ReadResponse();
        boost::system::error_code ec(EMFILE, asio::error::get_system_category());
        if (!ec || !(ec == asio::error::no_descriptors) || ec.message().empty()) _exit(5);
      }
      for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
      for (int i = 0; i < 8 && !held.empty(); i++, held.pop_back()) close(held.back());
    }
    const uint16_t port = (*s)->Port();
    if (write(up[1], &port, sizeof port) != sizeof port) _exit(4);
    char c;
    (void)!read(ctl[0], &c, 1);
    (*s)->Close();
    _exit(0);
  }
  close(up[1]);
  close(ctl[0]);
  Limited l{pid, 0, ctl[1]};
  if (read(up[0], &l.port, sizeof l.port) != sizeof l.port) l.port = 0;
  close(up[0]);
  return l;
}

// A plain connection that sends nothing; reads on it give up after a minute instead of hanging.
int Idle(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// 1,100 idle connections against a limit of 1,024 descriptors: the oldest make room and a request
// is answered at once, whether the limits fitted to the descriptors or accept running out of them
// closed them.
TEST(Server, ARequestIsAnsweredBesideMoreIdleConnectionsThanDescriptors) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = own.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < 1400) GTEST_SKIP() << "this test needs 1,400 descriptors of its own";
  for (bool exhaust : {false, true}) {
    SCOPED_TRACE(exhaust ? "accept runs out" : "fitted limits");
    Limited srv = StartLimited(exhaust);
    ASSERT_NE(srv.port, 0);
    std::vector<int> idle;
    for (int i = 0; i < 1100; i++) {
      idle.push_back(Idle(srv.port));
      ASSERT_GE(idle.back(), 0) << i;
    }
    Raw r(srv.port, 60s);
    ASSERT_FALSE(r.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(r.ReadResponse().ends_with("\r\n\r\nhello /hello"));
    char c;
    EXPECT_EQ(read(idle[0], &c, 1), 0) << "the oldest idle connection is closed";
    for (int fd : idle) close(fd);
    close(srv.ctl);
    int status = 0;
    waitpid(srv.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}
#endif

}  // namespace
}  // namespace klq::net
