// The transport suite: the platform's net::Client against a net::Server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "net/client.h"
#include "net/server.h"
#include "net/gate.h"

namespace klq::net {
namespace {

// Handlers drop the result of their replies: a reply that fails shows in the client's request.

using namespace std::chrono_literals;
using base::Context;
using testing::Gate;

// Byte i of the test pattern: not periodic over any power of two, so a lost or repeated piece shows.
char Pattern(uint64_t i) { return char((i * 7 + i / 251) & 0xff); }

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Listen("127.0.0.1:0");
    ASSERT_TRUE(s) << s.error().Message();
    srv = std::move(*s);
  }
  void TearDown() override {
    if (srv) srv->Close();
  }
  void Start() { srv->Start(); }
  std::string URL(std::string_view path) { return "http://" + srv->Address() + std::string(path); }

  // Handlers may still be running until TearDown closes the server, so what they wait on lives
  // here rather than in the test's body.
  Gate gate, stalled;
  Gate entered[2];
  std::unique_ptr<Server> srv;
  std::shared_ptr<Client> client = NewClient();
};

TEST_F(Transport, HeadersGoOutAsGiven) {
  std::mutex mu;
  Headers seen;
  std::string seen_body;
  srv->HandlePrefix("", "/", [&](ServerRequest& r, ResponseWriter& w) {
    auto body = r.ReadBody();
    std::lock_guard lk(mu);
    seen = r.headers;
    seen_body = body.value_or("<error>");
    (void)w.Reply(200, "");
  });
  Start();
  struct Case {
    std::string method;
    Headers headers;
    std::string body;
  };
  const Headers plain = {{"User-Agent", "klq-client"}, {"Authorization", "Bearer t0k"}, {"X-KLQ-Node", "n1"},
                         {"If-Match", "\"abc\""}, {"Range", "bytes=0-9"}};
  const Case cases[] = {
      {"GET", plain, ""},
      {"DELETE", {{"User-Agent", "klq-client"}, {"X-Zeta", "1"}, {"X-Alpha", "2"}}, ""},
      {"POST",
       {{"User-Agent", "klq-client"}, {"Content-Type", "application/octet-stream"}, {"If-None-Match", "*"}},
       std::string(3 << 20, 'x')},
      {"POST", {{"User-Agent", "klq-client"}, {"Content-Type", "application/json"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.body.size()));
    auto resp = client->Send(Context(), {.method = c.method, .url = URL("/x"), .headers = c.headers, .body = c.body});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    ASSERT_TRUE(ReadAll(*resp->body));
    std::lock_guard lk(mu);
    std::vector<std::string> got, want;
    for (const Header& h : seen) {
      // What HTTP/1.1 itself needs may be added, nothing else.
      if (EqualFold(h.name, "Host") || EqualFold(h.name, "Content-Length") || EqualFold(h.name, "Connection"))
        continue;
      got.push_back(h.name + ": " + h.value);
    }
    for (const Header& h : c.headers) want.push_back(h.name + ": " + h.value);
    EXPECT_EQ(got, want);
    EXPECT_EQ(seen.Get("Host"), srv->Address());
    if (c.method == "POST") {
      EXPECT_EQ(seen.Get("Content-Length"), std::to_string(c.body.size()));
    }
    EXPECT_EQ(seen_body.size(), c.body.size());
    EXPECT_TRUE(seen_body == c.body);
  }
}

TEST_F(Transport, LargeUploadArrivesWhole) {
  srv->Handle("PUT", "/up", [&](ServerRequest& r, ResponseWriter& w) {
    // Read in small pieces, as a server writing a file would.
    std::vector<char> buf(100000);
    uint64_t n = 0;
    bool same = true;
    for (;;) {
      auto k = r.body->Read(buf);
      if (!k) {
        (void)w.Reply(500, k.error().Message());
        return;
      }
      if (*k == 0) break;
      for (size_t i = 0; i < *k; i++) same = same && buf[i] == Pattern(n + i);
      n += *k;
    }
    (void)w.Reply(200, std::to_string(n) + (same ? " same" : " differs"));
  });
  Start();
  std::string body(8 << 20, 0);
  for (size_t i = 0; i < body.size(); i++) body[i] = Pattern(i);
  // In memory, and taken from a source as it goes out, in pieces of an odd size.
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "in memory");
    Request req{.method = "PUT", .url = URL("/up")};
    size_t at = 0;
    if (streamed) {
      req.source = [&](std::span<char> out) -> base::Result<size_t> {
        const size_t n = std::min({out.size(), body.size() - at, size_t(77777)});
        std::memcpy(out.data(), body.data() + at, n);
        at += n;
        return n;
      };
      req.source_length = int64_t(body.size());
    } else {
      req.body = body;
    }
    auto resp = client->Send(Context(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(ReadAll(*resp->body).value_or(""), std::to_string(8 << 20) + " same");
  }
}

TEST_F(Transport, ASourceThatFailsEndsTheRequestWithItsError) {
  srv->Handle("PUT", "/up", [&](ServerRequest& r, ResponseWriter& w) {
    auto got = r.ReadBody();
    (void)w.Reply(got ? 200 : 400, "");
  });
  Start();
  const base::Error gone = base::New("the file went away");
  size_t given = 0;
  Request req{.method = "PUT", .url = URL("/up")};
  req.source_length = 8 << 20;
  req.source = [&](std::span<char> out) -> base::Result<size_t> {
    if (given >= (1u << 20)) return base::Fail(gone);
    const size_t n = std::min(out.size(), size_t(1 << 20) - given);
    std::memset(out.data(), 'x', n);
    given += n;
    return n;
  };
  auto resp = client->Send(Context(), std::move(req));
  ASSERT_FALSE(resp) << "status " << resp->status;
  EXPECT_TRUE(base::Is(resp.error(), gone)) << resp.error().Message();
}

TEST_F(Transport, LargeDownloadStreams) {
  constexpr uint64_t kSize = 64ull << 20;
  srv->Handle("GET", "/big", [&](ServerRequest& r, ResponseWriter& w) {
    const bool chunked = r.query.Get("chunked") == "1";
    if (w.WriteHeader(200, chunked ? -1 : int64_t(kSize))) return;
    std::string piece(1 << 20, 0);
    for (uint64_t at = 0; at < kSize; at += piece.size()) {
      for (size_t i = 0; i < piece.size(); i++) piece[i] = Pattern(at + i);
      if (w.Write(piece)) return;
    }
  });
  Start();
  for (const char* q : {"?chunked=0", "?chunked=1"}) {
    SCOPED_TRACE(q);
    auto resp = client->Send(Context(), {.url = URL(std::string("/big") + q)});
    ASSERT_TRUE(resp) << resp.error().Message();
    ASSERT_EQ(resp->status, 200);
    // Reads of changing sizes: below and above what the transport receives at once, so that bytes
    // come both from what was held back and straight into the reader's buffer, in turns.
    const size_t sizes[] = {100000, 1, 3 << 20, 7, 300000};
    std::vector<char> buf(3 << 20);
    uint64_t n = 0;
    bool same = true;
    for (size_t round = 0;; round++) {
      auto k = resp->body->Read(std::span<char>(buf.data(), sizes[round % std::size(sizes)]));
      ASSERT_TRUE(k) << k.error().Message();
      if (*k == 0) break;
      for (size_t i = 0; i < *k; i++) same = same && buf[i] == Pattern(n + i);
      n += *k;
    }
    EXPECT_EQ(n, kSize);
    EXPECT_TRUE(same);
  }
}

TEST_F(Transport, ConnectionsAreReused) {
  srv->Handle("GET", "/n", [&](ServerRequest&, ResponseWriter& w) { (void)w.Reply(200, "ok"); });
  srv->Handle("POST", "/n", [&](ServerRequest& r, ResponseWriter& w) { (void)w.Reply(200, r.ReadBody().value_or("")); });
  Start();
  constexpr int kRequests = 10;
  for (int i = 0; i < kRequests; i++) {
    const std::string want = i % 2 ? std::string(size_t(i), 'b') : std::string("ok");
    Request req{.method = i % 2 ? "POST" : "GET", .url = URL("/n")};
    if (i % 2) req.body = want;
    auto resp = client->Send(Context(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(ReadAll(*resp->body).value_or("?"), want);
  }
  // One after another, every request finds the previous one's connection idle.
  EXPECT_EQ(srv->Connections(), 1u);
}

TEST_F(Transport, RedirectIsReturned) {
  std::atomic<int> other{0};
  srv->Handle("GET", "/from", [&](ServerRequest&, ResponseWriter& w) {
    w.headers.Set("Location", "/to");
    (void)w.Reply(302, "moved");
  });
  srv->Handle("GET", "/to", [&](ServerRequest&, ResponseWriter& w) {
    other++;
    (void)w.Reply(200, "");
  });
  Start();
  auto resp = client->Send(Context(), {.url = URL("/from")});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->headers.Get("location"), "/to");
  EXPECT_EQ(ReadAll(*resp->body).value_or(""), "moved");
  EXPECT_EQ(other.load(), 0);
}

TEST_F(Transport, ResponseHeaderTimeLimit) {
  srv->Handle("GET", "/slow", [&](ServerRequest& r, ResponseWriter& w) {
    gate.Wait(r.ctx);
    (void)w.Reply(200, "late");
  });
  Start();
  // The client's own limit, and a per-request override of a long one.
  auto short_client = NewClient({.header_timeout = 150ms});
  auto r1 = short_client->Send(Context(), {.url = URL("/slow")});
  ASSERT_FALSE(r1);
  EXPECT_FALSE(base::Is(r1.error(), base::ErrCanceled));
  EXPECT_NE(r1.error().Message().find("timed out"), std::string::npos) << r1.error().Message();
  auto r2 = client->Send(Context(), {.url = URL("/slow"), .header_timeout = 150ms});
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().Message().find("timed out"), std::string::npos) << r2.error().Message();
  gate.Open();
}

TEST_F(Transport, CancelAbortsWhileSendingOrWaiting) {
  srv->HandlePrefix("", "/wait/", [&](ServerRequest& r, ResponseWriter& w) {
    // The handler reads nothing: a large upload stalls once the socket buffers are full.
    entered[r.path == "/wait/1" ? 1 : 0].Open();
    gate.Wait(r.ctx);
    (void)w.Reply(200, "");
  });
  Start();
  struct Case {
    std::string method;
    std::string body;
  };
  const Case cases[] = {{"GET", ""}, {"PUT", std::string(32 << 20, 'p')}};
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(cases[i].method);
    auto [ctx, cancel] = base::WithCancel(Context());
    std::thread canceller([&, i, cancel = cancel] {
      entered[i].Wait();
      cancel();
    });
    // The gate opens only after Send has returned: it must return without the server's answer.
    auto resp = client->Send(
        ctx, {.method = cases[i].method, .url = URL("/wait/" + std::to_string(i)), .body = cases[i].body});
    canceller.join();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled)) << resp.error().Message();
  }
  gate.Open();
}

TEST_F(Transport, CancelAbortsBodyRead) {
  srv->Handle("GET", "/stall", [&](ServerRequest& r, ResponseWriter& w) {
    if (w.WriteHeader(200, 2 << 20)) return;
    if (w.Write(std::string(1000, 'a'))) return;
    stalled.Open();
    gate.Wait(r.ctx);
  });
  Start();
  struct Case {
    const char* name;
    bool deadline;
  };
  for (const Case c : {Case{"cancel", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(c.name);
    // The deadline leaves room for the answer's head on a busy machine; it ends the body's read.
    auto [ctx, cancel] = c.deadline ? base::WithTimeout(Context(), 1500ms) : base::WithCancel(Context());
    auto resp = client->Send(ctx, {.url = URL("/stall")});
    ASSERT_TRUE(resp) << resp.error().Message();
    std::thread canceller;
    if (!c.deadline)
      canceller = std::thread([&, cancel = cancel] {
        stalled.Wait();
        cancel();
      });
    std::vector<char> buf(4096);
    base::Result<size_t> k = size_t(0);
    uint64_t n = 0;
    while ((k = resp->body->Read(buf)) && *k > 0) n += *k;
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(k);
    EXPECT_TRUE(base::Is(k.error(), ctx.Err())) << k.error().Message();
    EXPECT_TRUE(base::Is(k.error(), c.deadline ? base::ErrDeadline : base::ErrCanceled));
    EXPECT_LE(n, 1000u);
  }
  gate.Open();
}

TEST_F(Transport, BodyCutShortIsAnError) {
  srv->HandlePrefix("GET", "/cut/", [&](ServerRequest& r, ResponseWriter& w) {
    const bool chunked = r.path == "/cut/chunked-abort";
    if (w.WriteHeader(200, chunked ? -1 : 10000)) return;
    if (w.Write(std::string(5000, 'z'))) return;
    // "-abort": the connection drops; otherwise the handler just returns short of its length.
    if (r.path.ends_with("-abort")) w.Abort();
  });
  Start();
  for (const std::string path : {"/cut/length-abort", "/cut/chunked-abort", "/cut/length-short"}) {
    SCOPED_TRACE(path);
#ifdef _WIN32
    // WinHTTP (as wine has it) ends a chunked body cut short as if it were complete. Bodies whose
    // length matters (downloads) come with Content-Length, which the client checks itself.
    if (path == "/cut/chunked-abort") continue;
#endif
    auto resp = client->Send(Context(), {.url = URL(path)});
    ASSERT_TRUE(resp) << resp.error().Message();
    auto data = ReadAll(*resp->body);
    EXPECT_FALSE(data) << "read " << data.value_or("").size() << " bytes as a whole body";
  }
}

TEST_F(Transport, ConnectFailureSaysWhat) {
  const std::string url = URL("/x");
  srv->Close();  // nothing listens there any more
  auto resp = client->Send(Context(), {.url = url});
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("GET http://127.0.0.1"), std::string::npos) << resp.error().Message();
}

TEST_F(Transport, ConcurrentRequestsShareOneClient) {
  srv->Handle("GET", "/echo", [&](ServerRequest& r, ResponseWriter& w) { (void)w.Reply(200, r.query.Get("i")); });
  Start();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        const std::string want = std::to_string(t * 100 + i);
        auto resp = client->Send(Context(), {.url = URL("/echo?i=" + want)});
        if (resp && ReadAll(*resp->body).value_or("") == want) good++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 120);
  EXPECT_LE(srv->Connections(), 20u);
}

}  // namespace
}  // namespace klq::net
