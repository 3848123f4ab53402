// The system's facts and places: the log's rotation at start-up, the system's name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/file.h"
#include "base/text.h"
#include "base/log.h"
#include "host/system.h"
#include "support/scratch.h"

namespace klq::host {
namespace {

using klq::testing::scratch;

void writeFile(const std::string& path, std::string_view bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // caller goes on.
  std::ofstream(base::PathFromUtf8(path), std::ios::binary) << bytes;
}

std::string readFile(const std::string& path) {
  auto r = base::ReadWholeFile(path);
  return r ? *r : "<missing>";
}

TEST(Log, RotatedAtStartOnlyAboveFiveMebibytes) {
  // The limit itself must not rotate; one byte more must.
  for (uint64_t size : {kLogLimit, kLogLimit + 1}) {
    SCOPED_TRACE(size);
    scratch s;
    writeFile(s.path("client.log.old"), "older");
    writeFile(s.path("client.log"), std::string(size, 'x'));
    {
      auto logger = openLog(s.path());
      ASSERT_NE(logger, nullptr);
      base::Log("started");
      (void)base::SetLog(nullptr);
    }
    const bool rotated = size > kLogLimit;
    // Rotation replaces the earlier old log with the full one; otherwise the 5 bytes of "older"
    // stay.
    EXPECT_EQ(std::filesystem::file_size(s.dir / "client.log.old"), rotated ? size : 5);
    const std::string now = readFile(s.path("client.log"));
    // Only the sample line's length counts, 28 bytes whatever the date: a rotated log holds just
    // those, an unrotated one size + 28.
    EXPECT_EQ(now.size(), (rotated ? 0 : size) + std::string("2024/03/05 14:07:09 started\n").size());
    EXPECT_TRUE(now.ends_with(" started\n"));
  }
}

TEST(System, NameByBuild) {
  EXPECT_EQ(systemNameOf(19045), "Windows 10 (19045)");
  // 21999 and 22000 pin both sides of the boundary where the name changes.
  EXPECT_EQ(systemNameOf(21999), "Windows 10 (21999)");
  EXPECT_EQ(systemNameOf(22000), "Windows 11 (22000)");
}

}  // namespace
}  // namespace klq::host
