#include "net/http.h"

#include <algorithm>

namespace klq::net {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void Headers::Add(std::string name, std::string value) { list_.push_back({std::move(name), std::move(value)}); }

void Headers::Set(std::string name, std::string value) {
  auto it = std::find_if(list_.begin(), list_.end(), [&](const Header& h) { return EqualFold(h.name, name); });
  if (it == list_.end()) {
    Add(std::move(name), std::move(value));
    return;
  }
  it->name = std::move(name);
  it->value = std::move(value);
  const std::string_view n = it->name;
  auto rest = std::remove_if(it + 1, list_.end(), [&](const Header& h) { return EqualFold(h.name, n); });
  list_.erase(rest, list_.end());
}

void Headers::Remove(std::string_view name) {
  std::erase_if(list_, [&](const Header& h) { return EqualFold(h.name, name); });
}

std::string_view Headers::Get(std::string_view name) const {
  for (const Header& h : list_)
    if (EqualFold(h.name, name)) return h.value;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(list_.begin(), list_.end(), [&](const Header& h) { return EqualFold(h.name, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Header& h : list_)
    if (EqualFold(h.name, name)) out.push_back(h.value);
  return out;
}

base::Result<size_t> StringBody::Read(std::span<char> buf) {
  const size_t n = std::min(buf.size(), s_.size() - at_);
  std::copy_n(s_.data() + at_, n, buf.data());
  at_ += n;
  return n;
}

base::Result<std::string> ReadAll(Body& body, size_t limit) {
  std::string out;
  while (out.size() < limit) {
    const size_t want = std::min<size_t>(limit - out.size(), 64 << 10);
    const size_t at = out.size();
    out.resize(at + want);
    KLQ_TRY_ASSIGN(auto n, body.Read(std::span<char>(out.data() + at, want)));
    out.resize(at + n);
    if (n == 0) break;
  }
  return out;
}

}  // namespace klq::net
