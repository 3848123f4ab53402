// Query strings and form bodies (application/x-www-form-urlencoded) as the server reads them.
// Encoding and URL parsing are base's (base/url.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace klq::net {

// Key/value pairs of a query or form, in the order they came.
class Values {
 public:
  void Add(std::string key, std::string value);
  // Replaces all values of key with one.
  void Set(std::string key, std::string value);
  void Remove(std::string_view key);

  // The first value of key, or "" when there is none.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;

  // Form encoding with keys in ascending byte order (base::EncodeQuery).
  std::string Encode() const;

  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Parses "a=1&b=x+y&c=%41" leniently, as a server takes what a client sent: a malformed escape is
// kept as it stands, a pair without '=' gets "".
Values ParseQuery(std::string_view query);

// Percent-decoding of a request path ('+' stays); nullopt for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);

}  // namespace klq::net
