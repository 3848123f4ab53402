// PNG files of 8-bit RGB images, for the screenshots of the cards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace klq::card::testing {

struct image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;  // w * h * 3, rows top to bottom
  const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
  uint8_t* at(int x, int y) { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
};

std::string encodePNG(const image& im);
// Any 8-bit RGB or RGBA PNG without interlacing; nullopt for anything else.
std::optional<image> decodePNG(const std::string& file);

}  // namespace klq::card::testing
