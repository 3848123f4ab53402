#include "app/tray.h"

#include <algorithm>
#include <span>

#include "base/embed.h"

namespace klq::base {
std::span<const EmbeddedFile> AppIcon();
}

namespace klq::app {

size_t copyText(char16_t* buf, size_t n, std::u16string_view text) {
  if (n == 0) return 0;
  const size_t k = std::min(n - 1, text.size());
  std::copy_n(text.data(), k, buf);
  buf[k] = 0;
  return k;
}

std::optional<iconImage> firstImage(std::string_view ico) {
  if (ico.size() < 22) return std::nullopt;
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = v << 8 | uint8_t(ico[at + size_t(i)]);
    return v;
  };
  const uint64_t size = le32(14), offset = le32(18);
  if (offset + size > ico.size()) return std::nullopt;
  return iconImage{size_t(offset), size_t(size)};
}

std::string_view appIcon() { return base::AppIcon()[0].data; }

}  // namespace klq::app
