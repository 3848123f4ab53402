// Local names: whatever the server calls an item, its local name is a legal Windows name, the same
// on every run, and unique among its siblings.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "deskclient/names.h"
#include "tests/fuzz/input.h"

namespace {

using namespace klq;

[[noreturn]] void fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "names fuzz: %s: \"%s\"\n", what, name.c_str());
  std::abort();
}

bool reservedDevice(const std::string& name) {
  std::string first = name.substr(0, name.find('.'));
  while (!first.empty() && first.back() == ' ') first.pop_back();
  const std::string up = base::ToUpper(first);
  static const std::array<std::string, 6> names{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(names.begin(), names.end(), up) != names.end()) return true;
  if (up.size() < 4 || (up.compare(0, 3, "COM") != 0 && up.compare(0, 3, "LPT") != 0)) return false;
  const std::string rest = up.substr(3);
  return (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') || rest == "\u00B9" || rest == "\u00B2" ||
         rest == "\u00B3";
}

void legal(const std::string& name) {
  if (name.empty()) fail("empty name", name);
  if (!base::ValidUtf8(name)) fail("not UTF-8", name);
  if (base::Utf16Len(name) > dc::nameLimit) fail("longer than the limit", name);
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || std::string_view("<>:\"/\\|?*").find(char(c)) != std::string_view::npos)
      fail("a character Windows refuses", name);
  if (name.back() == ' ' || name.back() == '.') fail("a trailing space or dot", name);
  if (reservedDevice(name)) fail("a device name", name);
  if (base::EqualFold(name, "desktop.ini")) fail("desktop.ini", name);
}

void checkLocal(const std::string& server) {
  const std::string local = dc::localName(server);
  legal(local);
  if (dc::localName(server) != local) fail("not stable", server);
  // A legal name stays as it is: a name made local is local already.
  if (dc::localName(local) != local) fail("a local name changes again", local);
}

void checkClip(const std::string& name, size_t limit) {
  const std::string out = dc::clip(name, limit);
  if (base::Utf16Len(out) > limit) fail("clip is longer than its limit", name);
  if (base::Utf16Len(name) <= limit && out != name) fail("clip changed a name that fits", name);
}

void checkSiblings(std::vector<dc::node> nodes, uint32_t seed) {
  auto names = dc::nameAll(nodes);
  if (names.size() != nodes.size()) fail("a child without a name", "");
  std::set<std::string> seen;
  std::set<std::string> kept;  // server names that were legal and given unchanged
  for (auto& n : nodes) {
    auto it = names.find(n.Key);
    if (it == names.end()) fail("a child without a name", n.Name);
    legal(it->second);
    if (!seen.insert(base::FoldKey(it->second)).second) fail("two siblings of one name", it->second);
  }
  // A legal name that no other legal name equals is given unchanged.
  std::map<std::string, int> legalCount;
  for (auto& n : nodes)
    if (dc::localName(n.Name) == n.Name) legalCount[base::FoldKey(n.Name)]++;
  for (auto& n : nodes)
    if (dc::localName(n.Name) == n.Name && legalCount[base::FoldKey(n.Name)] == 1 && names[n.Key] != n.Name)
      fail("a legal unique name was changed", n.Name);
  // The same children in another order get the same names.
  std::mt19937 rng(seed);
  std::shuffle(nodes.begin(), nodes.end(), rng);
  if (dc::nameAll(nodes) != names) fail("names depend on the order of the children", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint32_t seed = uint32_t(in.byte());
  const size_t limit = size_t(in.below(300) + 1);
  std::vector<dc::node> nodes;
  // One child a line: a flags byte (bit 0: folder; bits 1-3 repeat the name to make it long),
  // then the name.
  while (!in.empty() && nodes.size() < 64) {
    const uint8_t flags = in.byte();
    std::string name = in.line();
    const int times = 1 << ((flags >> 1) & 7);
    std::string full;
    for (int i = 0; i < times && full.size() < 4096; i++) full += name;
    dc::node n;
    n.Key = "k" + std::to_string(nodes.size() * 7919 % 1000);
    n.Name = full;
    n.Dir = flags & 1;
    checkLocal(n.Name);
    checkClip(n.Name, limit);
    nodes.push_back(std::move(n));
  }
  // Keys are distinct: 7919 is prime to 1000 and there are at most 64 children.
  checkSiblings(std::move(nodes), seed);
  return 0;
}
