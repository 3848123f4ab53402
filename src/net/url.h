// Query strings and form bodies (application/x-www-form-urlencoded), and URL parsing.
#pragma once

#include <cstdint>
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

  // Form encoding with keys in ascending byte order (pairs of one key keep their order):
  // spaces as '+', bytes other than A-Z a-z 0-9 - _ . ~ as %XX.
  std::string Encode() const;

  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Parses "a=1&b=x+y&c=%41"; malformed escapes are kept as they stand, pairs without '=' get "".
Values ParseQuery(std::string_view query);

// The escaping of Encode for one value, and its inverse ('+' is a space; nullopt for a bad escape).
std::string QueryEscape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);
// Percent-decoding of a path ('+' stays); nullopt for a bad escape.
std::optional<std::string> PathUnescape(std::string_view s);

// scheme://[user@]host[:port][/path][?query][#fragment]
struct URL {
  std::string scheme;  // lower case
  std::string user;    // the user-info part as written, without '@'
  std::string host;    // without brackets for IPv6
  std::string port;    // "" when not given
  std::string path;    // as written, "" or starting with '/'
  std::string query;   // without '?'
  std::string fragment;
  // host[:port], with brackets for IPv6.
  std::string HostPort() const;
  // The port as a number: the given one, else 80 for http and 443 for https, else 0.
  uint16_t PortNumber() const;
};

// nullopt when s is not an absolute URL with a scheme and "://".
std::optional<URL> ParseURL(std::string_view s);

}  // namespace klq::net
