// JSON written straight into a string, for writers that know their layout (no document tree).
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace klq::base {

// s as a JSON string: quote, backslash and control characters escaped, every other byte as it is.
inline void AppendJsonString(std::string& o, std::string_view s) {
  o += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    o.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default: {
        static const char hex[] = "0123456789abcdef";
        o += "\\u00";
        o += hex[c >> 4];
        o += hex[c & 15];
      }
    }
  }
  o.append(s.data() + run, s.size() - run);
  o += '"';
}

inline void AppendJsonInt(std::string& o, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  o.append(buf, r.ptr);
}

inline void AppendJsonBool(std::string& o, bool b) { o += b ? "true" : "false"; }

}  // namespace klq::base
