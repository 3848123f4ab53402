// One exchange with a server on loopback over a plain socket: the bytes go out, the sending side
// is shut, and whatever comes back is read until the server closes. A server that neither answers
// nor closes within the limit is a fault: the time every input may take stays bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace klq::fuzz {

inline std::string Exchange(uint16_t port, std::string_view bytes, std::chrono::milliseconds limit) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) std::abort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto end = std::chrono::steady_clock::now() + limit;
  auto wait = [&](short events) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        std::fprintf(stderr, "the server neither answered nor closed within %lld ms\n", (long long)limit.count());
        std::abort();
      }
      pollfd p{s, events, 0};
      if (::poll(&p, 1, int(left.count())) > 0) return;
    }
  };
  // The fuzzer's timer signals interrupt calls: an interrupted connect goes on by itself.
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    if (err == EINTR) {
      wait(POLLOUT);
      socklen_t len = sizeof err;
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(err));
      std::abort();
    }
  }
  // The server may answer and close before taking every byte: a failed send ends the sending.
  while (!bytes.empty()) {
    wait(POLLOUT);
    ssize_t n = ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.remove_prefix(size_t(n));
  }
  ::shutdown(s, SHUT_WR);
  std::string got;
  for (;;) {
    wait(POLLIN);
    char buf[16384];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed, or reset
    got.append(buf, size_t(n));
  }
  ::close(s);
  return got;
}

}  // namespace klq::fuzz
