#include "base/jsonreader.h"

#include <algorithm>

namespace klq::base {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool hex4(const char*& p, const char* e, uint32_t& v) {
  if (e - p < 4) return false;
  v = 0;
  for (int i = 0; i < 4; i++) {
    char c = *p++;
    v <<= 4;
    if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
    else return false;
  }
  return true;
}

void utf8(std::string& o, uint32_t cp) {
  if (cp < 0x80) {
    o += char(cp);
  } else if (cp < 0x800) {
    o += char(0xC0 | (cp >> 6));
    o += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    o += char(0xE0 | (cp >> 12));
    o += char(0x80 | ((cp >> 6) & 0x3F));
    o += char(0x80 | (cp & 0x3F));
  } else {
    o += char(0xF0 | (cp >> 18));
    o += char(0x80 | ((cp >> 12) & 0x3F));
    o += char(0x80 | ((cp >> 6) & 0x3F));
    o += char(0x80 | (cp & 0x3F));
  }
}

// The double of a number in JSON's grammar from s to e. A value too large is refused; one too small
// for a double reads as zero.
bool toDouble(const char* s, const char* e, double& v) {
  auto r = std::from_chars(s, e, v);
  if (r.ec == std::errc()) return r.ptr == e;
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range: where the first significant digit stands against the decimal point tells which
  // way (a number of zero digits is never out of range).
  const char* p = s + (*s == '-');
  long mag = 0;  // digits before the point, or minus the zeros after it before the first other
  bool point = false, seen = false;
  for (; p < e && *p != 'e' && *p != 'E'; p++) {
    if (*p == '.') {
      point = true;
    } else if (!seen && *p != '0') {
      seen = true;
      if (!point) mag = 1;
    } else if (seen ? !point : point) {
      mag += seen ? 1 : -1;
    }
  }
  long ex = 0;
  if (p < e) {
    const char* q = p + 1;
    bool neg = *q == '-';
    if (*q == '+' || *q == '-') q++;
    for (; q < e; q++) ex = std::min(ex * 10 + (*q - '0'), 100000L);
    if (neg) ex = -ex;
  }
  if (mag + ex > 0) return false;
  v = *s == '-' ? -0.0 : 0.0;
  return true;
}

}  // namespace

JsonReader::Kind JsonReader::Next() {
  ws();
  if (p_ >= e_) return Kind::None;
  switch (*p_) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    default: return *p_ == '-' || digit(*p_) ? Kind::Number : Kind::None;
  }
}

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
const char* JsonReader::numberEnd() const {
  const char* p = p_;
  if (p < e_ && *p == '-') p++;
  if (p >= e_ || !digit(*p)) return nullptr;
  if (*p == '0') {
    p++;
  } else {
    while (p < e_ && digit(*p)) p++;
  }
  if (p < e_ && *p == '.') {
    if (++p >= e_ || !digit(*p)) return nullptr;
    while (p < e_ && digit(*p)) p++;
  }
  if (p < e_ && (*p == 'e' || *p == 'E')) {
    if (++p < e_ && (*p == '+' || *p == '-')) p++;
    if (p >= e_ || !digit(*p)) return nullptr;
    while (p < e_ && digit(*p)) p++;
  }
  // A digit right after the number ("01") makes it no number.
  if (p < e_ && digit(*p)) return nullptr;
  return p;
}

bool JsonReader::Number(double& v) {
  if (Null()) return v = 0, true;
  const char* end = numberEnd();
  if (!end) return false;
  if (!toDouble(p_, end, v)) return false;
  p_ = end;
  return true;
}

bool JsonReader::longInteger(int64_t& v) {
  const char* end = numberEnd();
  if (!end) return false;
  if (std::find_if(p_, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end)
    return false;  // plain digits beyond 64 bits
  double d;
  if (!toDouble(p_, end, d) || !(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  v = int64_t(d);
  p_ = end;
  return true;
}

bool JsonReader::Skip(int depth) {
  if (depth > 512) return false;
  switch (Next()) {
    case Kind::Object: return Object([&](std::string_view) { return Skip(depth + 1); });
    case Kind::Array: return Array([&] { return Skip(depth + 1); });
    case Kind::String: {
      std::string_view v;
      std::string scratch;
      return StringView(v, scratch);
    }
    case Kind::Bool: {
      bool b;
      return Bool(b);
    }
    case Kind::Null: return Null();
    case Kind::Number: {
      const char* end = numberEnd();
      if (!end) return false;
      p_ = end;
      return true;
    }
    case Kind::None: return false;
  }
  return false;
}

bool JsonReader::ObjectRuns(size_t target, std::vector<std::string_view>& runs) {
  if (Null()) return true;
  if (!lit('{')) return false;
  size_t first = runs.size();
  const char* s = p_;
  int depth = 1;
  while (p_ < e_) {
    char c = *p_;
    if (c == '"') {
      for (++p_; p_ < e_ && *p_ != '"'; ++p_)
        if (*p_ == '\\' && ++p_ == e_) break;
      if (p_ >= e_) return false;
    } else if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) {
        if (c != '}') return false;
        runs.emplace_back(s, size_t(p_ - s));
        ++p_;
        // Only an object without members has an empty run: "{,}" and a comma before "}" are no JSON.
        if (runs.size() - first > 1)
          for (size_t i = first; i < runs.size(); i++)
            if (runs[i].find_first_not_of(" \t\r\n") == std::string_view::npos) return false;
        return true;
      }
    } else if (c == ',' && depth == 1 && size_t(p_ - s) >= target) {
      runs.emplace_back(s, size_t(p_ - s));
      s = p_ + 1;
    }
    ++p_;
  }
  return false;
}

bool JsonReader::escaped(std::string& out) {
  while (p_ < e_) {
    char c = *p_++;
    if (c == '"') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (p_ >= e_) return false;
    char x = *p_++;
    switch (x) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp;
        if (!hex4(p_, e_, cp)) return false;
        if (cp >= 0xDC00 && cp < 0xE000) return false;  // a low surrogate without its high one
        if (cp >= 0xD800 && cp < 0xDC00) {
          uint32_t lo;
          if (e_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!hex4(p_, e_, lo) || lo < 0xDC00 || lo >= 0xE000) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        utf8(out, cp);
        break;
      }
      default: return false;
    }
  }
  return false;
}

}  // namespace klq::base
