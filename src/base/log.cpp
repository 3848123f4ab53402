#include "base/log.h"

#include <ctime>

#include "base/text.h"

namespace klq::base {

std::string FormatLogLine(Clock::TimePoint t, std::string_view message) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line = Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                             tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Texts from a server end up here (names, logins, its error texts): whatever they hold, the
  // line stays one line and a terminal that shows the log takes nothing in it as a command.
  line += Printable(message);
  line += '\n';
  return line;
}

void RotateLog(const std::filesystem::path& file, uint64_t limit) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (!ec && size > limit) {
    std::filesystem::path old = file;
    old += ".old";
    std::filesystem::rename(file, old, ec);
  }
}

Result<std::unique_ptr<Logger>> Logger::Open(const std::filesystem::path& file, Clock& clock) {
  std::ofstream out(file, std::ios::out | std::ios::app | std::ios::binary);
  if (!out) return Fail(Errorf("open log %s: cannot open for writing", PathToUtf8(file)));
  return std::unique_ptr<Logger>(new Logger(std::move(out), clock));
}

void Logger::Print(std::string_view message) {
  const std::string line = FormatLogLine(clock_.Now(), message);
  std::lock_guard lk(mu_);
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.flush();
  out_.clear();  // a failed write (disk full) must not silence the lines after it
}

namespace {
std::mutex sinkMu;
std::shared_ptr<const LogSink>& sinkSlot() {
  static auto* slot = new std::shared_ptr<const LogSink>;  // lives for the whole process
  return *slot;
}
}  // namespace

LogSink SetLog(LogSink sink) {
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lk(sinkMu);
  auto prev = std::exchange(sinkSlot(), std::move(next));
  return prev ? *prev : LogSink();
}

void Log(std::string_view message) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lk(sinkMu);
    sink = sinkSlot();
  }
  if (sink) (*sink)(message);
}

}  // namespace klq::base
