// URLs: parsing (enough to check a typed server address), and query form encoding.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace klq::base {

struct URL {
  std::string scheme;    // lower case; empty when there is none
  std::string user;      // user information before '@', as written ("name" or "name:secret")
  bool has_user = false; // an '@' came before the host, even with nothing before it
  std::string host;      // without port; an IPv6 address without its brackets
  std::string port;      // digits only; empty when none was given
  std::string path;      // decoded
  std::string raw_query; // after '?', as written
  std::string fragment;  // after '#', decoded

  // host, with the port when there is one and with brackets around an IPv6 address.
  std::string HostPort() const;
};

// Parses an absolute URL ("https://host:port/path?query#fragment") or a relative reference.
// Rejects control characters, spaces and other invalid characters in the host, a port that is
// not a number, and malformed %-escapes.
Result<URL> ParseURL(std::string_view text);

// Form encoding: A-Za-z0-9 and "-_.~" stay, a space becomes '+', every other byte becomes
// %XX with upper-case hex digits.
std::string QueryEscape(std::string_view s);
// The reverse: '+' is a space, %XX a byte; a malformed escape is an error.
Result<std::string> QueryUnescape(std::string_view s);
// Percent-decoding of a path: like QueryUnescape, but '+' stays a plus sign.
Result<std::string> PathUnescape(std::string_view s);

using QueryValues = std::vector<std::pair<std::string, std::string>>;

// "k=v&k2=v2", keys in ascending byte order (a key's values keep their order); "" when empty.
std::string EncodeQuery(QueryValues values);
// Pairs in the order they appear; "k" without '=' has an empty value.
Result<QueryValues> ParseQuery(std::string_view query);
// The first value of key, or "".
std::string QueryGet(const QueryValues& values, std::string_view key);

}  // namespace klq::base
