// What the application's tests share: a scratch folder, the log caught in memory, and a desk
// that answers questions as told and remembers what it was asked to open.
#pragma once

#include <filesystem>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "app/desk.h"
#include "base/log.h"
#include "base/text.h"
#include "support/scratch.h"

namespace klq::app::test {

namespace fs = std::filesystem;

using klq::testing::scratch;

// The process log while it lives.
struct caughtLog {
  caughtLog() {
    old = base::SetLog([this](std::string_view m) {
      std::lock_guard lk(mu);
      lines.emplace_back(m);
    });
  }
  ~caughtLog() { (void)base::SetLog(old); }
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return lines;
  }
  bool has(std::string_view prefix) {
    for (const auto& l : all())
      if (l.starts_with(prefix)) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  base::LogSink old;
};

// Tokens are "sealed" by a prefix that only this desk takes off again.
class fakeDesk final : public Desk {
 public:
  Error openWith(const std::string& target) override {
    std::lock_guard lk(mu);
    opened.push_back(target);
    return {};
  }
  bool askYesNo(const std::string& text) override {
    std::unique_lock lk(mu);
    asked.push_back(text);
    cv.notify_all();
    cv.wait(lk, [&] { return answered; });
    answered = false;
    return yes;
  }
  void say(const std::string& text) override {
    std::lock_guard lk(mu);
    said.push_back(text);
  }
  Result<std::string> protect(std::string_view data, bool decrypt) override {
    if (data.empty()) return std::string();
    if (!decrypt) return "sealed:" + std::string(data);
    if (!data.starts_with("sealed:")) return base::Fail(base::New("the data is invalid"));
    return std::string(data.substr(7));
  }
  void quit() override { quits++; }

  // Lets the open question return with the answer.
  void answer(bool y) {
    std::lock_guard lk(mu);
    yes = y;
    answered = true;
    cv.notify_all();
  }
  // Waits until n questions have been asked.
  void waitAsked(size_t n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return asked.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> opened, asked, said;
  bool yes = false, answered = false;
  std::atomic<int> quits{0};
};

}  // namespace klq::app::test
