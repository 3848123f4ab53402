// A raw TCP connection to a server on loopback, for requests no well-behaved client sends: every
// operation has a time limit, so a server that neither answers nor closes fails the test instead of
// hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio.hpp>

namespace klq::net::testing {

class Raw {
 public:
  using error_code = boost::system::error_code;

  explicit Raw(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10)) : limit_(limit) {
    namespace asio = boost::asio;
    error_code ec;
    s_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    connected_ = !ec;
  }

  bool connected() const { return connected_; }

  // Sends everything; an error when the server reset the connection or the limit passed.
  error_code Send(std::string_view data) {
    return Run([&](auto done) { boost::asio::async_write(s_, boost::asio::buffer(data), done); });
  }

  // Reads until the server closes (or the limit passes); what came.
  std::string ReadToEnd(error_code* end = nullptr) {
    std::string got;
    error_code ec;
    for (;;) {
      char buf[16384];
      size_t n = 0;
      ec = Run([&](auto done) { s_.async_read_some(boost::asio::buffer(buf), done); }, &n);
      got.append(buf, n);
      if (ec) break;
    }
    if (end) *end = ec;
    return got;
  }

  // Reads one response with a Content-Length body (or none); "" when none came whole.
  std::string ReadResponse() {
    for (;;) {
      const size_t head = in_.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t length = 0;
        const size_t at = in_.find("Content-Length: ");
        if (at != std::string::npos && at < head) length = std::stoul(in_.substr(at + 16));
        if (in_.size() >= head + 4 + length) {
          std::string out = in_.substr(0, head + 4 + length);
          in_.erase(0, out.size());
          return out;
        }
      }
      char buf[16384];
      size_t n = 0;
      const error_code ec = Run([&](auto done) { s_.async_read_some(boost::asio::buffer(buf), done); }, &n);
      in_.append(buf, n);
      if (ec) return "";
    }
  }

  // Says the request is over (the body ends here, whatever its head said).
  void EndSending() {
    error_code ec;
    s_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }

  void Close() {
    error_code ec;
    s_.close(ec);
  }

 private:
  template <class Start>
  error_code Run(Start start, size_t* bytes = nullptr) {
    error_code result = boost::asio::error::timed_out;
    bool done = false;
    size_t n = 0;
    start([&](error_code ec, size_t k) {
      result = ec;
      n = k;
      done = true;
    });
    io_.restart();
    io_.run_for(limit_);
    if (!done) {
      error_code ignored;
      s_.cancel(ignored);
      io_.restart();
      io_.run();
      result = boost::asio::error::timed_out;
    }
    if (bytes) *bytes = n;
    return result;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket s_{io_};
  std::chrono::milliseconds limit_;
  bool connected_ = false;
  std::string in_;
};

}  // namespace klq::net::testing
