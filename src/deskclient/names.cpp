// Stand-in for the local names until they land: upper-case collisions get a number.
#include "deskclient/names.h"

#include <algorithm>
#include <set>

#include "base/format.h"

namespace klq::dc {

namespace {
std::string upper(std::string_view s) {
  std::string u(s);
  for (auto& c : u)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return u;
}
}  // namespace

std::map<std::string, std::string> nameAll(const std::vector<node>& nodes) {
  std::vector<const node*> order;
  for (auto& n : nodes) order.push_back(&n);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->Key < b->Key; });
  std::map<std::string, std::string> out;
  std::set<std::string> taken;
  for (auto* n : order) {
    if (out.count(n->Key)) continue;
    std::string name = n->Name.empty() ? "_" : n->Name;
    for (int i = 2; taken.count(upper(name)); i++) name = base::Sprintf("%s (%d)", n->Name, i);
    taken.insert(upper(name));
    out[n->Key] = name;
  }
  return out;
}

bool Transient(std::string_view name) { return name.starts_with("~klq-"); }

bool transientPath(std::string_view path) {
  size_t s = 0;
  while (true) {
    auto e = path.find('/', s);
    if (Transient(path.substr(s, e == std::string_view::npos ? e : e - s))) return true;
    if (e == std::string_view::npos) return false;
    s = e + 1;
  }
}

}  // namespace klq::dc
