// A server in the test's own process on port 0, with a fresh data folder, and a small HTTP helper
// over net::Client for the wire-level checks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "net/client.h"
#include "net/url.h"
#include "server/server.h"

namespace klq::server::testing {

using Json = nlohmann::json;

struct Reply {
  int status = 0;
  net::Headers headers;
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
};

inline std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "klq-server-test-XXXXXX").string();
  char* d = mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

class Http {
 public:
  Http(std::string base, std::string token) : base_(std::move(base)), token_(std::move(token)), c_(net::NewClient()) {}
  void SetToken(std::string t) { token_ = std::move(t); }
  void SetBase(std::string b) { base_ = std::move(b); }

  Reply Do(const std::string& method, const std::string& path, const net::Values& q = {}, const std::string& body = "",
           net::Headers extra = {}) {
    net::Request req;
    req.method = method;
    req.url = base_ + path + (q.empty() ? "" : "?" + q.Encode());
    req.headers.Add("User-Agent", "klq-client");
    if (!token_.empty()) req.headers.Add("Authorization", "Bearer " + token_);
    if (!body.empty() && method != "GET") req.headers.Add("Content-Type", "application/json");
    for (auto& h : extra) req.headers.Add(h.name, h.value);
    req.body = body;
    Reply r;
    auto resp = c_->Send(base::Context::Background(), std::move(req));
    if (!resp) {
      r.status = -1;
      r.body = resp.error().Message();
      return r;
    }
    r.status = resp->status;
    r.headers = resp->headers;
    auto text = net::ReadAll(*resp->body);
    if (!text) {
      r.status = -2;
      r.body = text.error().Message();
      return r;
    }
    r.body = *text;
    return r;
  }
  Reply Get(const std::string& path, const net::Values& q = {}, net::Headers h = {}) { return Do("GET", path, q, "", std::move(h)); }
  Reply Post(const std::string& path, const net::Values& q, const Json& body, net::Headers h = {}) {
    return Do("POST", path, q, body.dump(), std::move(h));
  }

 private:
  std::string base_, token_;
  std::shared_ptr<net::Client> c_;
};

inline net::Values Q(std::initializer_list<std::pair<std::string, std::string>> kv) {
  net::Values v;
  for (auto& [k, val] : kv) v.Add(k, val);
  return v;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    ASSERT_FALSE(dir_.empty());
    StartServer();
    ASSERT_FALSE(srv_->AddUser("alice", "alice-pw"));
    ASSERT_FALSE(srv_->AddUser("bob", "bob-pw"));
    auto t = srv_->Token("alice", "laptop", "Windows 11");
    ASSERT_TRUE(t.has_value());
    token_ = *t;
    http_ = std::make_unique<Http>(srv_->Base(), token_);
  }
  void TearDown() override {
    srv_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void StartServer() {
    Options o;
    o.data = dir_;
    o.admin_token = "admin-secret";
    o.clock = [this] { return now_.load(); };
    o.password_iterations = 1000;
    o.max_page = max_page_;
    o.trusted_proxies = trusted_;
    o.access_log = access_log_;
    auto s = Server::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    srv_ = std::move(*s);
  }
  // Stops and starts the server on the same data folder (a new port).
  void Restart() {
    srv_.reset();
    StartServer();
    http_->SetBase(srv_->Base());
  }

  std::atomic<int64_t> now_{1700000000};
  int max_page_ = 5000;
  std::vector<std::string> trusted_;
  std::function<void(std::string_view)> access_log_;
  std::string dir_;
  std::unique_ptr<Server> srv_;
  std::string token_;
  std::unique_ptr<Http> http_;
};

}  // namespace klq::server::testing
