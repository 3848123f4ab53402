#include "base/error.h"

namespace klq::base {

std::vector<Error> ErrorValue::Causes() const { return {}; }
bool ErrorValue::Matches(const Error&) const { return false; }

namespace {

class PlainError final : public ErrorValue {
 public:
  explicit PlainError(std::string m) : msg_(std::move(m)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class WrapError final : public ErrorValue {
 public:
  WrapError(std::string m, std::vector<Error> causes) : msg_(std::move(m)), causes_(std::move(causes)) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string msg_;
  std::vector<Error> causes_;
};

}  // namespace

Error New(std::string message) { return Make<PlainError>(std::move(message)); }

Error Wrap(std::string message, std::vector<Error> causes) {
  return Make<WrapError>(std::move(message), std::move(causes));
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err == target || err.Value()->Matches(target)) return true;
  for (const Error& c : err.Value()->Causes())
    if (Is(c, target)) return true;
  return false;
}

const Error ErrNotFound = New("not found");
const Error ErrCanceled = New("context canceled");
const Error ErrDeadline = New("context deadline exceeded");
const Error ErrEOF = New("EOF");

}  // namespace klq::base
