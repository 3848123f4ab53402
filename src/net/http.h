// Pieces shared by the HTTP client and server: header lists and body streams.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace klq::net {

struct Header {
  std::string name;
  std::string value;
};

// An ordered header list. Names keep the case they were given; lookups ignore case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> h) : list_(h) {}

  // Appends; an existing header of that name stays.
  void Add(std::string name, std::string value);
  // Replaces every header of that name by one at the place of the first (or at the end).
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);

  // The first value of that name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Header>& List() const { return list_; }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }
  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<Header> list_;
};

// ASCII case-insensitive comparison, as header names are compared.
bool EqualFold(std::string_view a, std::string_view b);

// A body being received. Read returns 0 at the end; an error when the body could not be read
// whole (the peer closed early, the request was cancelled, a time limit passed).
class Body {
 public:
  virtual ~Body() = default;
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // Gives the stream up; later reads fail. Destruction closes too.
  virtual void Close() = 0;
};

// A body held in memory: answers of fake transports in tests and tools.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  void Close() override {}

 private:
  std::string s_;
  size_t at_ = 0;
};

// Reads to the end, or until limit bytes have been read (the rest is left unread and is no error).
base::Result<std::string> ReadAll(Body& body, size_t limit = SIZE_MAX);

}  // namespace klq::net
