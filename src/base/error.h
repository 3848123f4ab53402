// Errors as values. An empty Error means success. Sentinel errors are single values made once with
// New and compared by identity through any wrapping (Is); typed errors are classes derived from
// ErrorValue and found with As<T>.
//
// Error and Result<T> are [[nodiscard]]: a failure is handled, returned, or dropped on purpose as
// `(void)call(); // why`. KLQ_TRY and KLQ_TRY_ASSIGN return a failure to the caller:
//   KLQ_TRY(f.Flush());                      // Error or Result<T>; its value, if any, unused
//   KLQ_TRY_ASSIGN(auto body, ReadAll(in));  // body = the value of a successful Result
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace klq::base {

class Error;

// The payload behind an Error. Typed errors derive from it.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Message() const = 0;
  // The errors this one wraps, in the order they were given (the %w causes).
  virtual std::vector<Error> Causes() const;
  // Lets an error stand for a sentinel it is not, for example Win32 error 2 for ErrNotFound.
  virtual bool Matches(const Error& target) const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> v) : v_(std::move(v)) {}
  // So that `return Fail(err);` also serves a function that returns Error.
  Error(std::unexpected<Error> u) : Error(std::move(u.error())) {}  // NOLINT(google-explicit-constructor)

  // True when this is an error (not success).
  explicit operator bool() const noexcept { return v_ != nullptr; }
  // The message; empty for success.
  std::string Message() const { return v_ ? v_->Message() : std::string(); }
  const ErrorValue* Value() const noexcept { return v_.get(); }

  // Identity: the same error value.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.v_ == b.v_; }

 private:
  std::shared_ptr<const ErrorValue> v_;
};

// A plain error with a fixed message; every call makes a new identity.
Error New(std::string message);

// Makes a typed error: Make<StatusError>(404, "not found").
template <class T, class... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// Wraps causes under a message; the message is used as it stands.
Error Wrap(std::string message, std::vector<Error> causes);

// True when err is target, or wraps it at any depth, or an error in the chain Matches it.
bool Is(const Error& err, const Error& target);

// The first error in the chain (depth first, err itself first) of type T, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.Value())) return t;
  for (const Error& c : err.Value()->Causes())
    if (const T* t = As<T>(c)) return t;
  return nullptr;
}

// A value or the Error that stands in its place.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};

// return Fail(err); from a function returning Result<T> or Error.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

namespace detail {
inline bool Failed(const Error& e) { return bool(e); }
template <class T>
bool Failed(const std::expected<T, Error>& r) { return !r.has_value(); }
inline Error ErrorOf(Error&& e) { return std::move(e); }
template <class T>
Error ErrorOf(std::expected<T, Error>&& r) { return std::move(r).error(); }
}  // namespace detail

#define KLQ_TRY_CAT2(a, b) a##b
#define KLQ_TRY_CAT(a, b) KLQ_TRY_CAT2(a, b)

// Returns the failure of expr (an Error or a Result) from the enclosing function.
#define KLQ_TRY(expr)                                                            \
  do {                                                                           \
    if (auto klq_try_ = (expr); ::klq::base::detail::Failed(klq_try_))          \
      return ::klq::base::Fail(::klq::base::detail::ErrorOf(std::move(klq_try_))); \
  } while (0)

// Declares or assigns lhs from a successful Result, or returns its failure.
#define KLQ_TRY_ASSIGN(lhs, expr) KLQ_TRY_ASSIGN_(KLQ_TRY_CAT(klq_try_, __LINE__), lhs, expr)
#define KLQ_TRY_ASSIGN_(tmp, lhs, expr)                                   \
  auto tmp = (expr);                                                      \
  if (!tmp.has_value()) return ::klq::base::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)

// Well-known conditions shared by every module.
extern const Error ErrNotFound;   // the platform's missing-file condition
extern const Error ErrCanceled;   // a Context was cancelled
extern const Error ErrDeadline;   // a Context's deadline passed
extern const Error ErrEOF;        // end of a stream

}  // namespace klq::base
