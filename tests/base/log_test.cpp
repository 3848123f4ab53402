#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"

namespace klq::base {
namespace {

using namespace std::chrono_literals;

#ifndef _WIN32
// A fixed zone three hours east of UTC, for exact local-time lines; restored afterwards.
class FixedZone {
 public:
  FixedZone() {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    setenv("TZ", "XYZ-3", 1);
    tzset();
  }
  ~FixedZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Log, LineFormatInLocalTime) {
  FixedZone zone;
  const Clock::TimePoint t = Clock::TimePoint(1709647629s + 999ms);  // 2024-03-05 14:07:09.999 UTC
  EXPECT_EQ(FormatLogLine(t, "sync: done"), "2024/03/05 17:07:09 sync: done\n");
  EXPECT_EQ(FormatLogLine(t, "keep a: x\n"), "2024/03/05 17:07:09 keep a: x\n");
  EXPECT_EQ(FormatLogLine(Clock::TimePoint(1704059999s), "m"), "2024/01/01 00:59:59 m\n") << "across a new year";
  EXPECT_EQ(FormatLogLine(t, "login mal\x1b[2J\nforged line"), "2024/03/05 17:07:09 login mal\\x1b[2J\\x0aforged line\n")
      << "a server's text stays on its line and commands nothing";
}
#endif

std::filesystem::path TempFile(std::string_view stem) {
  auto name = std::string(stem) + "-" + HexEncode(RandomBytes(6).value()) + ".log";
  return std::filesystem::temp_directory_path() / PathFromUtf8(name);
}

TEST(Log, LoggerAppendsWholeLinesFromManyThreads) {
  const auto path = TempFile("журнал");
  {
    std::ofstream(path) << "earlier line\n";
  }
  ManualClock clock;
  {
    auto log = Logger::Open(path, clock);
    ASSERT_TRUE(log.has_value()) << log.error().Message();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) (*log)->Printf("worker %d: item %d", t, i);
      });
    for (auto& th : threads) th.join();
  }
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "earlier line") << "the log is appended to";
  const std::string stamp = FormatLogLine(clock.Now(), "");
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} worker [0-3]: item \d+)");
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    EXPECT_EQ(line.substr(0, 20), stamp.substr(0, 20)) << "the injected clock gives the time";
  }
  EXPECT_EQ(n, 800);
  in.close();
  std::error_code ec;
  std::filesystem::remove(path, ec);

  EXPECT_FALSE(Logger::Open(TempFile("missing") / "x.log").has_value());
}

}  // namespace
}  // namespace klq::base
