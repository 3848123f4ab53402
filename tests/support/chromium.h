// Headless Chromium driven over its DevTools pipe, for the tests of the browser sign-in.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace klq::testing {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The chromium program on PATH, or "" when it is not installed.
inline std::string FindChromium() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (const char* name : {"chromium", "chromium-browser"}) {
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t colon = dirs.find(':', start);
      std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      std::string full = dir + "/" + name;
      if (!dir.empty() && access(full.c_str(), X_OK) == 0) return full;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return "";
}

// Chromium with --remote-debugging-pipe: commands go to its fd 3, answers and events come from
// its fd 4, each message JSON ended by a NUL byte.
class Browser {
 public:
  bool Start(const std::string& bin, const std::string& profile) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      // fds 3 and 4 may be taken by the pipes themselves: move them out of the way first.
      int r = fcntl(to[0], F_DUPFD, 10), w = fcntl(from[1], F_DUPFD, 10);
      dup2(r, 3);
      dup2(w, 4);
      for (int fd = 5; fd < 1024; fd++) close(fd);
      std::vector<std::string> args{bin,
                                    "--headless",
                                    "--disable-gpu",
                                    "--disable-quic",
                                    "--no-first-run",
                                    "--disable-background-networking",
                                    "--disable-component-update",
                                    "--disable-sync",
                                    "--user-data-dir=" + profile,
                                    "--remote-debugging-pipe"};
      if (geteuid() == 0) args.push_back("--no-sandbox");
      args.push_back("about:blank");
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    out_ = to[1];
    in_ = from[0];
    return pid_ > 0;
  }

  ~Browser() {
    if (pid_ <= 0) return;
    if (out_ >= 0) (void)Call("Browser.close", Json::object(), "", Clock::now() + std::chrono::seconds(10));
    for (int i = 0; i < 100; i++) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      Message(Clock::now() + std::chrono::milliseconds(100));  // waits on the pipe, not a timer
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(in_);
  }

  // Sends a command and waits for its answer (the "result" member), or null.
  Json Call(const std::string& method, Json params, const std::string& session, Clock::time_point deadline) {
    int id = ++last_id_;
    Json msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    std::string text = msg.dump();
    text.push_back('\0');
    if (write(out_, text.data(), text.size()) != ssize_t(text.size())) return nullptr;
    while (Clock::now() < deadline) {
      Json m = Message(deadline);
      if (m.is_object() && m.value("id", 0) == id) return m.contains("result") ? m["result"] : Json(nullptr);
    }
    return nullptr;
  }

  // The next message, or null at the deadline. Counts page loads as they pass.
  Json Message(Clock::time_point deadline) {
    for (;;) {
      size_t nul = buf_.find('\0');
      if (nul != std::string::npos) {
        Json m = Json::parse(buf_.substr(0, nul), nullptr, false);
        buf_.erase(0, nul + 1);
        if (m.is_object() && m.value("method", "") == "Page.loadEventFired") loads_++;
        return m;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd p{in_, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) return nullptr;
      char chunk[65536];
      ssize_t n = read(in_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf_.append(chunk, size_t(n));
    }
  }

  // Evaluates JavaScript in the page; its value.
  Json Eval(const std::string& session, const std::string& js, Clock::time_point deadline) {
    Json r = Call("Runtime.evaluate", {{"expression", js}, {"returnByValue", true}}, session, deadline);
    if (!r.is_object() || !r.contains("result")) return nullptr;
    return r["result"].value("value", Json(nullptr));
  }

  // Waits, page load by page load, until the condition holds in the page.
  bool WaitFor(const std::string& session, const std::string& cond, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      int seen = loads_;
      if (Eval(session, "!!(" + cond + ")", deadline) == Json(true)) return true;
      while (loads_ == seen && Clock::now() < deadline) Message(deadline);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  int last_id_ = 0;
  int loads_ = 0;
  std::string buf_;
};

}  // namespace klq::testing
