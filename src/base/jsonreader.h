// A streaming (pull) JSON reader: the caller walks a text value by value and reads each straight
// into its own records, with no document tree in between. Made for large texts such as the engine's
// state, where a tree would cost more than the records themselves.
//
// It accepts what a strict JSON parser accepts, with three liberties of its own:
// - strings are taken byte for byte: their UTF-8 is not checked, control characters pass;
// - a typed read (String, Integer, Bool, Object, Array) takes null as the zero value;
// - Integer also takes a number with a fraction or an exponent, cut towards zero.
// Every read returns false on malformed input or a value of another kind; the reader is then
// somewhere inside the value and is of no further use, unless the caller rewinds it to a Mark.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace klq::base {

class JsonReader {
 public:
  enum class Kind { None, Object, Array, String, Number, Bool, Null };

  explicit JsonReader(std::string_view text) : p_(text.data()), e_(text.data() + text.size()) {}

  // True when only white space is left.
  bool End() {
    ws();
    return p_ == e_;
  }

  // The kind of the next value, by its first byte; None at the end or at a byte no value starts with.
  Kind Next();

  // Reads a null when one comes next.
  bool Null() {
    ws();
    if (e_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
      p_ += 4;
      return true;
    }
    return false;
  }

  // Calls f(key) for every member; f reads the member's value and returns false to fail. The key
  // stays valid until the next read.
  template <class F>
  bool Object(F&& f) {
    if (Null()) return true;
    if (!lit('{')) return false;
    ws();
    if (p_ < e_ && *p_ == '}') return ++p_, true;
    while (true) {
      ws();
      std::string_view k;
      if (!key(k) || !lit(':') || !f(k)) return false;
      ws();
      if (p_ < e_ && *p_ == ',') {
        ++p_;
        continue;
      }
      return lit('}');
    }
  }

  // Calls f() for every element; f reads it and returns false to fail.
  template <class F>
  bool Array(F&& f) {
    if (Null()) return true;
    if (!lit('[')) return false;
    ws();
    if (p_ < e_ && *p_ == ']') return ++p_, true;
    while (true) {
      if (!f()) return false;
      ws();
      if (p_ < e_ && *p_ == ',') {
        ++p_;
        continue;
      }
      return lit(']');
    }
  }

  bool String(std::string& out) {
    if (Null()) return out.clear(), true;
    if (!lit('"')) return false;
    const char* s = p_;
    while (p_ < e_ && *p_ != '"' && *p_ != '\\') ++p_;
    if (p_ >= e_) return false;
    out.assign(s, p_);
    if (*p_ == '"') return ++p_, true;
    return escaped(out);
  }

  // A string as a view of the text when it holds no escapes, else decoded into scratch; the view
  // stays valid while the text and scratch do. Null gives an empty view.
  bool StringView(std::string_view& out, std::string& scratch) {
    if (Null()) return out = {}, true;
    if (!lit('"')) return false;
    const char* s = p_;
    while (p_ < e_ && *p_ != '"' && *p_ != '\\') ++p_;
    if (p_ >= e_) return false;
    if (*p_ == '"') {
      out = std::string_view(s, size_t(p_ - s));
      return ++p_, true;
    }
    scratch.assign(s, p_);
    if (!escaped(scratch)) return false;
    out = scratch;
    return true;
  }

  bool Integer(int64_t& v) {
    if (Null()) return v = 0, true;
    auto r = std::from_chars(p_, e_, v);
    // Plain digits without a leading zero; anything else (fraction, exponent, "01", out of
    // range, not a number) takes the long way.
    if (r.ec == std::errc() && (r.ptr == e_ || (*r.ptr != '.' && *r.ptr != 'e' && *r.ptr != 'E')) &&
        !(p_[*p_ == '-'] == '0' && r.ptr - p_ > 1 + (*p_ == '-'))) {
      p_ = r.ptr;
      return true;
    }
    return longInteger(v);
  }

  bool Number(double& v);

  bool Bool(bool& b) {
    if (Null()) return b = false, true;
    if (e_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) return p_ += 4, b = true, true;
    if (e_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) return p_ += 5, b = false, true;
    return false;
  }

  // Steps over any one value, nested at most 512 deep.
  bool Skip(int depth = 0);

  // --- for texts in a layout known ahead (no white space, keys in their order): a reader may try
  // that layout first and, when it does not fit, rewind to a mark and read the general way. ---

  // Steps over exactly these bytes.
  bool Exact(std::string_view s) {
    if (size_t(e_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) return false;
    p_ += s.size();
    return true;
  }
  const char* Mark() const { return p_; }
  void Rewind(const char* at) { p_ = at; }
  // Up to n bytes from here, without reading them; Advance steps over them.
  std::string_view Ahead(size_t n) const { return std::string_view(p_, std::min(n, size_t(e_ - p_))); }
  void Advance(size_t n) { p_ += n; }
  // A string that starts right here; without escapes it is found with one search.
  bool Quick(std::string& out) {
    if (p_ < e_ && *p_ == '"') {
      const char* s = p_ + 1;
      auto* q = static_cast<const char*>(std::memchr(s, '"', size_t(e_ - s)));
      if (q && !std::memchr(s, '\\', size_t(q - s))) {
        out.assign(s, q);
        p_ = q + 1;
        return true;
      }
    }
    return String(out);
  }

  // --- a large object in parts ---

  // Steps over an object and gives its members in runs of at least `target` bytes (the last may
  // be shorter), each the text of whole members separated by commas. Only strings and nesting are
  // followed here: the members are checked when the runs are read with MemberList.
  bool ObjectRuns(size_t target, std::vector<std::string_view>& runs);

  // Members "key": value separated by commas, up to the end of the text (one run of ObjectRuns).
  template <class F>
  bool MemberList(F&& f) {
    ws();
    if (p_ == e_) return true;
    while (true) {
      ws();
      std::string_view k;
      if (!key(k) || !lit(':') || !f(k)) return false;
      ws();
      if (p_ == e_) return true;
      if (!lit(',')) return false;
    }
  }

 private:
  void ws() {
    while (p_ < e_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool lit(char c) {
    ws();
    if (p_ < e_ && *p_ == c) return ++p_, true;
    return false;
  }
  bool key(std::string_view& k) {
    if (p_ >= e_ || *p_ != '"') return false;
    const char* s = ++p_;
    while (p_ < e_ && *p_ != '"' && *p_ != '\\') ++p_;
    if (p_ >= e_) return false;
    if (*p_ == '"') {
      k = std::string_view(s, size_t(p_ - s));
      ++p_;
      return true;
    }
    keyBuf_.assign(s, p_);
    if (!escaped(keyBuf_)) return false;
    k = keyBuf_;
    return true;
  }
  // The end of a number that starts here, or nullptr when none does.
  const char* numberEnd() const;
  bool longInteger(int64_t& v);
  // Continues a string at a backslash, appending to out, through the closing quote.
  bool escaped(std::string& out);

  const char* p_;
  const char* e_;
  std::string keyBuf_;
};

}  // namespace klq::base
