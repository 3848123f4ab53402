// printf-style formatting for catalog texts, errors and log lines.
//
// Verbs: %d (integer), %s (text; an error's message), %v (any value in its default form),
// %w (an error: its message, and the error stays reachable as a cause of Errorf's result),
// %x %X (hex; %#x adds 0x), %q (quoted text), %f (fixed point), %c (character), %% (a percent sign).
// Flags '-', '0', '+', ' ', '#', a width and a .precision may come before the verb.
// A missing value prints %!v(MISSING); a value of the wrong kind prints %!d(text).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace klq::base {

class FmtArg {
 public:
  enum class Kind { Int, Uint, Float, Bool, Str, Err };

  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FmtArg(T v) : kind_(Kind::Int), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::Uint), u_(v) {}
  FmtArg(char c) : kind_(Kind::Str), ch_(c), is_char_(true) {}
  FmtArg(bool b) : kind_(Kind::Bool), i_(b) {}
  FmtArg(double d) : kind_(Kind::Float), f_(d) {}
  FmtArg(float d) : kind_(Kind::Float), f_(d) {}
  FmtArg(std::string_view s) : kind_(Kind::Str), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::Str), s_(s) {}
  FmtArg(const char* s) : kind_(Kind::Str), s_(s ? s : "") {}
  FmtArg(const std::u8string& s) : kind_(Kind::Str), s_(reinterpret_cast<const char*>(s.data()), s.size()) {}
  FmtArg(const Error& e) : kind_(Kind::Err), e_(e) {}

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  std::string_view s() const { return is_char_ ? std::string_view(&ch_, 1) : s_; }
  const Error& err() const { return e_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string_view s_;
  Error e_;
  char ch_ = 0;
  bool is_char_ = false;
};

// Formats with the given values; the errors of %w verbs are appended to *wrapped when given.
std::string FormatArgs(std::string_view fmt, std::span<const FmtArg> args, std::vector<Error>* wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  const std::array<FmtArg, sizeof...(Args)> a{FmtArg(args)...};
  return FormatArgs(fmt, a);
}

// An error with the formatted message, wrapping the %w values as its causes.
Error ErrorfArgs(std::string_view fmt, std::span<const FmtArg> args);

template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  const std::array<FmtArg, sizeof...(Args)> a{FmtArg(args)...};
  return ErrorfArgs(fmt, a);
}

}  // namespace klq::base
