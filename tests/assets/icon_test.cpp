// The application icon: one ICO whose directory lists eight PNG images in the order the tray, the
// cards and Explorer rely on (the tray takes the first entry, the card picture the largest).
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "base/embed.h"

namespace klq::base {
std::span<const EmbeddedFile> test_icon();
}

namespace {

uint32_t Le(std::string_view d, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(d[at + static_cast<size_t>(i)]);
  return v;
}

uint32_t Be32(std::string_view d, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
  return v;
}

TEST(Icon, DirectoryListsEightPngImagesInOrder) {
  const std::string_view ico = klq::base::test_icon()[0].data;
  ASSERT_GE(ico.size(), 6u + 8 * 16);
  EXPECT_EQ(Le(ico, 0, 2), 0u);
  EXPECT_EQ(Le(ico, 2, 2), 1u) << "type 1: icon";
  ASSERT_EQ(Le(ico, 4, 2), 8u);
  const uint32_t sizes[] = {32, 16, 20, 24, 40, 48, 64, 256};
  for (size_t i = 0; i < 8; ++i) {
    const size_t e = 6 + i * 16;
    const uint32_t w = Le(ico, e, 1) ? Le(ico, e, 1) : 256, h = Le(ico, e + 1, 1) ? Le(ico, e + 1, 1) : 256;
    EXPECT_EQ(w, sizes[i]) << "entry " << i;
    EXPECT_EQ(h, sizes[i]) << "entry " << i;
    const uint32_t len = Le(ico, e + 8, 4), off = Le(ico, e + 12, 4);
    ASSERT_LE(uint64_t{off} + len, ico.size()) << "entry " << i;
    const std::string_view png = ico.substr(off, len);
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << "entry " << i;
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(Be32(png, 16), sizes[i]) << "PNG width of entry " << i;
    EXPECT_EQ(Be32(png, 20), sizes[i]) << "PNG height of entry " << i;
  }
}

}  // namespace
