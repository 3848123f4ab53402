#include "net/url.h"

#include "base/url.h"

#include <algorithm>

namespace klq::net {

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

std::string Values::Encode() const { return base::EncodeQuery(pairs_); }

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
    // Lenient: a malformed escape is kept as it stands.
    auto dk = base::QueryUnescape(k);
    auto dv = base::QueryUnescape(val);
    v.Add(dk ? *dk : std::string(k), dv ? *dv : std::string(val));
  }
  return v;
}

std::optional<std::string> PathUnescape(std::string_view s) {
  auto p = base::PathUnescape(s);
  if (!p) return std::nullopt;
  return std::move(*p);
}

}  // namespace klq::net
