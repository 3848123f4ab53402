#include "support/recording_server.h"

#include <boost/asio.hpp>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace klq::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += char(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 416: return "Range Not Satisfiable";
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::names() const {
  std::vector<std::string> out;
  for (auto& h : headers) out.push_back(h.first);
  return out;
}

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::optional<std::string> RecordedRequest::param(std::string_view key) const {
  const std::string all = query();
  std::string_view rest = all;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (unescape(pair.substr(0, eq)) == key) return eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

struct session;

struct RecordingServer::impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  uint16_t port = 0;

  std::mutex mu;
  std::vector<RecordedRequest> seen;
  std::deque<ScriptedResponse> queued;
  Handler handler;
  std::set<std::shared_ptr<session>> sessions;

  ScriptedResponse answer(const RecordedRequest& r) {
    std::unique_lock lock(mu);
    seen.push_back(r);
    if (!queued.empty()) {
      auto a = std::move(queued.front());
      queued.pop_front();
      return a;
    }
    Handler h = handler;
    lock.unlock();
    if (h) return h(r);
    ScriptedResponse a;
    a.status = 500;
    return a;
  }

  void accept();
};

struct session : std::enable_shared_from_this<session> {
  RecordingServer::impl& srv;
  tcp::socket sock;
  std::string data;  // received, not yet taken
  RecordedRequest req;
  std::string out;

  session(RecordingServer::impl& s, tcp::socket so) : srv(s), sock(std::move(so)) {}

  void finish() {
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    srv.sessions.erase(shared_from_this());
  }

  std::string take(size_t n) {
    std::string s = data.substr(0, n);
    data.erase(0, n);
    return s;
  }
  auto buf() { return asio::dynamic_buffer(data); }

  void readHead() {
    auto self = shared_from_this();
    asio::async_read_until(sock, buf(), "\r\n\r\n", [self](boost::system::error_code ec, size_t n) {
      if (ec) return self->finish();
      std::string head = self->take(n);
      self->req = {};
      size_t pos = head.find("\r\n");
      std::string line = head.substr(0, pos);
      auto sp1 = line.find(' '), sp2 = line.rfind(' ');
      self->req.method = line.substr(0, sp1);
      self->req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      pos += 2;
      int64_t length = 0;
      bool chunked = false;
      while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        std::string h = head.substr(pos, end - pos);
        pos = end + 2;
        if (h.empty()) break;
        auto colon = h.find(':');
        std::string name = h.substr(0, colon), value = trim(std::string_view(h).substr(colon + 1));
        if (iequal(name, "Content-Length")) length = std::atoll(value.c_str());
        if (iequal(name, "Transfer-Encoding") && value.find("chunked") != std::string::npos) chunked = true;
        self->req.headers.emplace_back(std::move(name), std::move(value));
      }
      if (auto e = self->req.header("Expect"); e && iequal(*e, "100-continue")) {
        auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
        asio::async_write(self->sock, asio::buffer(*cont), [self, cont, chunked, length](boost::system::error_code ec, size_t) {
          if (ec) return self->finish();
          chunked ? self->readChunk() : self->readBody(length);
        });
        return;
      }
      chunked ? self->readChunk() : self->readBody(length);
    });
  }

  void readBody(int64_t length) {
    auto self = shared_from_this();
    size_t have = data.size();
    if (int64_t(have) >= length) {
      req.body = take(size_t(length));
      return respond();
    }
    asio::async_read(sock, buf(), asio::transfer_exactly(size_t(length) - have),
                     [self, length](boost::system::error_code ec, size_t) {
                       if (ec) return self->finish();
                       self->req.body = self->take(size_t(length));
                       self->respond();
                     });
  }

  void readChunk() {
    auto self = shared_from_this();
    asio::async_read_until(sock, buf(), "\r\n", [self](boost::system::error_code ec, size_t n) {
      if (ec) return self->finish();
      size_t size = std::strtoul(self->take(n).c_str(), nullptr, 16);
      size_t want = size + 2;  // data and its CRLF (for the last chunk: the empty trailer line)
      auto got = [self, size, want] {
        self->req.body += self->take(want).substr(0, size);
        size == 0 ? self->respond() : self->readChunk();
      };
      if (self->data.size() >= want) return got();
      asio::async_read(self->sock, self->buf(), asio::transfer_exactly(want - self->data.size()),
                       [self, got](boost::system::error_code ec, size_t) {
                         if (ec) return self->finish();
                         got();
                       });
    });
  }

  void respond() {
    ScriptedResponse a = srv.answer(req);
    if (a.hang) return;  // kept in srv.sessions until the server stops
    if (a.drop) return finish();
    out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
    for (auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
    bool partial = a.claimLength >= 0;
    out += "Content-Length: " + std::to_string(partial ? a.claimLength : int64_t(a.body.size())) + "\r\n";
    if (partial) out += "Connection: close\r\n";
    out += "\r\n" + a.body;
    auto self = shared_from_this();
    asio::async_write(sock, asio::buffer(out), [self, partial](boost::system::error_code ec, size_t) {
      if (ec || partial) return self->finish();
      self->readHead();
    });
  }
};

void RecordingServer::impl::accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
    if (ec) return;
    auto ses = std::make_shared<session>(*this, std::move(s));
    sessions.insert(ses);
    ses->readHead();
    accept();
  });
}

RecordingServer::RecordingServer() : p_(std::make_unique<impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  p_->acceptor.open(ep.protocol());
  p_->acceptor.bind(ep);
  p_->acceptor.listen();
  p_->port = p_->acceptor.local_endpoint().port();
  p_->accept();
  p_->thread = std::thread([this] { p_->io.run(); });
}

RecordingServer::~RecordingServer() {
  asio::post(p_->io, [this] {
    boost::system::error_code ec;
    p_->acceptor.close(ec);
    for (auto& s : p_->sessions) {
      s->sock.shutdown(tcp::socket::shutdown_both, ec);
      s->sock.close(ec);
    }
    p_->sessions.clear();
    p_->io.stop();
  });
  p_->thread.join();
}

std::string RecordingServer::base() const { return "http://127.0.0.1:" + std::to_string(p_->port); }

void RecordingServer::handle(Handler h) {
  std::lock_guard lock(p_->mu);
  p_->handler = std::move(h);
}

void RecordingServer::queue(ScriptedResponse r) {
  std::lock_guard lock(p_->mu);
  p_->queued.push_back(std::move(r));
}

std::vector<RecordedRequest> RecordingServer::requests() const {
  std::lock_guard lock(p_->mu);
  return p_->seen;
}

void RecordingServer::clear() {
  std::lock_guard lock(p_->mu);
  p_->seen.clear();
  p_->queued.clear();
}

}  // namespace klq::testing
