#include "base/url.h"

#include <algorithm>

#include "base/format.h"

namespace klq::base {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      const int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Fail(Errorf("url: invalid escape %q", s.substr(i, 3)));
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Bytes a host name may hold: letters, digits, the unreserved and sub-delimiter marks, and any
// non-ASCII byte (an international name in UTF-8).
bool HostByte(char c) {
  if (IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

Error ParseAuthority(std::string_view auth, URL& u) {
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) {
    u.has_user = true;
    u.user = std::string(auth.substr(0, at));
    auth.remove_prefix(at + 1);
  }
  std::string_view host = auth, port;
  if (!auth.empty() && auth.front() == '[') {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return Errorf("url: missing ']' in host %q", auth);
    host = auth.substr(1, close - 1);
    const std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Errorf("url: invalid host %q", auth);
      port = rest.substr(1);
    }
    for (char c : host)
      if (!(HexValue(c) >= 0 || c == ':' || c == '.' || c == '%'))
        return Errorf("url: invalid IPv6 address %q", host);
  } else {
    if (const auto colon = auth.rfind(':'); colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
    }
    for (char c : host)
      if (!HostByte(c)) return Errorf("url: invalid character %q in host name", std::string(1, c));
  }
  for (char c : port)
    if (!IsDigit(c)) return Errorf("url: invalid port %q", port);
  KLQ_TRY_ASSIGN(auto h, Unescape(host, false));
  u.host = std::move(h);
  u.port = std::string(port);
  return {};
}

}  // namespace

std::string URL::HostPort() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

Result<URL> ParseURL(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Fail(New("url: invalid control character in URL"));
  URL u;
  if (const auto hash = s.find('#'); hash != std::string_view::npos) {
    KLQ_TRY_ASSIGN(auto f, Unescape(s.substr(hash + 1), false));
    u.fragment = std::move(f);
    s = s.substr(0, hash);
  }
  // A scheme is a letter, then letters, digits, '+', '-' or '.', then ':'.
  if (!s.empty() && IsAlpha(s.front())) {
    std::size_t i = 1;
    while (i < s.size() && (IsAlpha(s[i]) || IsDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i < s.size() && s[i] == ':') {
      u.scheme.reserve(i);
      for (char c : s.substr(0, i)) u.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      s.remove_prefix(i + 1);
    }
  } else if (!s.empty() && s.front() == ':') {
    return Fail(New("url: missing protocol scheme"));
  }
  if (const auto q = s.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const auto slash = s.find('/');
    KLQ_TRY(ParseAuthority(s.substr(0, slash), u));
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  KLQ_TRY_ASSIGN(auto p, Unescape(s, false));
  u.path = std::move(p);
  return u;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += {'%', kUpperHex[b >> 4], kUpperHex[b & 0x0F]};
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::string EncodeQuery(QueryValues values) {
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

Result<QueryValues> ParseQuery(std::string_view query) {
  QueryValues out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    KLQ_TRY_ASSIGN(auto k, QueryUnescape(part.substr(0, eq)));
    KLQ_TRY_ASSIGN(auto v, QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1)));
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

std::string QueryGet(const QueryValues& values, std::string_view key) {
  for (const auto& [k, v] : values)
    if (k == key) return v;
  return "";
}

}  // namespace klq::base
