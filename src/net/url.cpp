#include "net/url.h"

#include <algorithm>

namespace klq::net {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace

void Values::Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }

void Values::Set(std::string key, std::string value) {
  Remove(key);
  Add(std::move(key), std::move(value));
}

void Values::Remove(std::string_view key) {
  std::erase_if(pairs_, [&](const auto& p) { return p.first == key; });
}

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_)
    if (k == key) return v;
  return {};
}

bool Values::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

std::vector<std::string> Values::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_)
    if (k == key) out.push_back(v);
  return out;
}

std::string Values::Encode() const {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  for (const auto& p : pairs_) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  for (auto* p : sorted) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(p->first);
    out.push_back('=');
    out += QueryEscape(p->second);
  }
  return out;
}

Values ParseQuery(std::string_view q) {
  Values v;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto dk = QueryUnescape(k);
    auto dv = QueryUnescape(val);
    v.Add(dk ? *dk : std::string(k), dv ? *dv : std::string(val));
  }
  return v;
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::string URL::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

uint16_t URL::PortNumber() const {
  if (!port.empty()) {
    unsigned v = 0;
    for (char c : port) v = v * 10 + unsigned(c - '0');
    return uint16_t(v);
  }
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::optional<URL> ParseURL(std::string_view s) {
  URL u;
  const size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (char c : s.substr(0, sep))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.'))
      return std::nullopt;
  u.scheme = Lower(s.substr(0, sep));
  std::string_view rest = s.substr(sep + 3);
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::string_view auth = rest;
  if (size_t p = rest.find('/'); p != std::string_view::npos) {
    u.path = std::string(rest.substr(p));
    auth = rest.substr(0, p);
  }
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    u.user = std::string(auth.substr(0, at));
    auth = auth.substr(at + 1);
  }
  std::string_view port;
  if (!auth.empty() && auth.front() == '[') {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const size_t colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      port = auth.substr(colon + 1);
      auth = auth.substr(0, colon);
    }
    u.host = std::string(auth);
  }
  if (port.size() > 5) return std::nullopt;
  unsigned pv = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    pv = pv * 10 + unsigned(c - '0');
  }
  if (pv > 65535) return std::nullopt;
  u.port = std::string(port);
  return u;
}

}  // namespace klq::net
