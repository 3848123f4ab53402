// The program's log: English lines "YYYY/MM/DD HH:MM:SS message" in local time, one per line.
// Tokens, codes, verifiers, passwords and file contents are never logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"

namespace klq::base {

// "2024/03/05 14:07:09 message\n" for t in local time. A message's own final newline is not doubled.
std::string FormatLogLine(Clock::TimePoint t, std::string_view message);

// The size past which a program's log is set aside when the program starts.
inline constexpr uint64_t kLogLimit = 5 * 1024 * 1024;
// Renames file to file + ".old" (in place of the one before) when it has grown past limit: the log
// keeps this run and about one more.
void RotateLog(const std::filesystem::path& file, uint64_t limit = kLogLimit);

// Appends lines to a file; safe to use from any thread. Each line is flushed as it is written, so
// the log survives a crash. Failures to write are dropped: logging never fails an operation.
class Logger {
 public:
  static Result<std::unique_ptr<Logger>> Open(const std::filesystem::path& file, Clock& clock = RealClock());

  void Print(std::string_view message);
  template <class... Args>
  void Printf(std::string_view fmt, const Args&... args) {
    Print(Sprintf(fmt, args...));
  }

 private:
  Logger(std::ofstream out, Clock& clock) : out_(std::move(out)), clock_(clock) {}

  std::mutex mu_;
  std::ofstream out_;
  Clock& clock_;
};

// The process's log, for modules that have no logger of their own (the engine, the provider). The
// program points it at its Logger at start-up; until then, and in tests that set nothing, lines
// are dropped. Returns the sink it replaces.
using LogSink = std::function<void(std::string_view message)>;
LogSink SetLog(LogSink sink);
void Log(std::string_view message);
template <class... Args>
void Logf(std::string_view fmt, const Args&... args) {
  Log(Sprintf(fmt, args...));
}

}  // namespace klq::base
