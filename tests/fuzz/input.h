// Reading a fuzz input piece by piece: numbers and texts are taken from the front; an input that
// runs out gives zeros and empty texts, so every input decodes to something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <algorithm>

namespace klq::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : s_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return s_.empty(); }
  size_t left() const { return s_.size(); }

  uint8_t byte() {
    if (s_.empty()) return 0;
    uint8_t b = uint8_t(s_[0]);
    s_.remove_prefix(1);
    return b;
  }
  // A number in [0, n) (n > 0), from as many bytes as n needs.
  uint64_t below(uint64_t n) {
    uint64_t v = 0;
    for (uint64_t m = n - 1; m; m >>= 8) v = (v << 8) | byte();
    return v % n;
  }
  bool flag() { return byte() & 1; }
  // Bytes up to the next "\n" (dropped) or the end.
  std::string line() {
    auto nl = s_.find('\n');
    std::string out(s_.substr(0, nl));
    s_.remove_prefix(nl == std::string_view::npos ? s_.size() : nl + 1);
    return out;
  }
  // A text of at most max bytes, its length taken first.
  std::string text(size_t max) {
    size_t n = size_t(below(max + 1));
    n = std::min(n, s_.size());
    std::string out(s_.substr(0, n));
    s_.remove_prefix(n);
    return out;
  }
  std::string rest() {
    std::string out(s_);
    s_ = {};
    return out;
  }

 private:
  std::string_view s_;
};

}  // namespace klq::fuzz
