#include "deskclient/names.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/format.h"
#include "base/text.h"

namespace klq::dc {

namespace {

using base::DecodeRune;
using base::Utf16Len;

std::size_t units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

bool trailing(char c) { return c == ' ' || c == '.'; }

// Windows reserves these device names whatever follows the first dot.
bool reserved(std::string_view upper) {
  static constexpr std::array<std::string_view, 6> names{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::ranges::find(names, upper) != names.end()) return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view rest = upper.substr(3);
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

// A name Windows takes for a device, whatever follows the first dot and the spaces before it, or
// for a folder's settings.
bool reservedName(std::string_view name) {
  std::string_view first = name.substr(0, name.find('.'));
  while (!first.empty() && first.back() == ' ') first.remove_suffix(1);
  return reserved(base::ToUpper(first)) || base::EqualFold(name, "desktop.ini");
}

// The n-th numbered variant of a local name: "stem (n).ext", within nameLimit and bytes.
std::string numbered(const std::string& name, bool dir, int n, std::size_t bytes) {
  const std::string suffix = base::Sprintf(" (%d)", n);
  std::string_view ext = dir ? std::string_view() : extension(name);
  if (ext.size() == name.size()) ext = {};  // ".profile" is all extension: it has none here
  std::size_t room = Utf16Len(ext) + Utf16Len(suffix), roomBytes = ext.size() + suffix.size();
  if (room >= nameLimit || roomBytes >= bytes) {
    // An extension this long leaves no room for the stem: number the name at its end instead,
    // so that the variant still fits.
    ext = {};
    room = Utf16Len(suffix);
    roomBytes = suffix.size();
  }
  const std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
  return clip(stem, nameLimit - room, bytes == anyBytes ? anyBytes : bytes - roomBytes) + suffix + std::string(ext);
}

}  // namespace

std::string_view extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = name.substr(dot);
  if (ext.find('/') != std::string_view::npos) return {};
  return ext;
}

std::string clip(std::string_view name, std::size_t limit, std::size_t bytes) {
  if (Utf16Len(name) <= limit && name.size() <= bytes) return std::string(name);
  std::string_view ext = extension(name);
  // An extension longer than the limit itself cannot be kept either: the name would not fit.
  if (Utf16Len(ext) > extLimit || Utf16Len(ext) > limit || ext.size() > bytes) ext = {};
  const std::size_t budget = limit - Utf16Len(ext), byteBudget = bytes == anyBytes ? anyBytes : bytes - ext.size();
  const std::string_view whole = name.substr(0, name.size() - ext.size());
  // The longest run of whole characters from the start that fits the budget.
  std::size_t end = 0, used = 0;
  while (end < whole.size()) {
    const base::Rune r = DecodeRune(whole.substr(end));
    if (used + units(r.cp) > budget || end + r.len > byteBudget) break;
    used += units(r.cp);
    end += r.len;
  }
  std::string out(whole.substr(0, end));
  while (!out.empty() && trailing(out.back())) out.pop_back();
  out += ext;
  return out;
}

std::string localName(std::string_view name, std::size_t bytes) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const base::Rune r = DecodeRune(name.substr(i));
    const char32_t cp = r.cp;
    if (cp < 0x20 || cp == 0x7F || cp == base::kReplacementChar) {
      out += '_';
    } else if (cp < 0x80 && std::string_view("<>:\"/\\|?*").find(static_cast<char>(cp)) != std::string_view::npos) {
      base::AppendUtf8(out, cp + 0xFEE0);  // the full-width form
    } else {
      out.append(name.substr(i, r.len));
    }
    i += r.len;
  }

  std::size_t cut = 0;
  while (!out.empty() && trailing(out.back())) out.pop_back(), ++cut;
  out.append(cut, '_');

  out = clip(out, nameLimit, bytes);
  // An empty name, or one that clipping cut down to its trailing blanks, must not vanish.
  if (out.empty()) out.push_back('_');
  // Judged on the clipped name, since clipping can leave a device name or desktop.ini behind. The
  // prefix makes neither again, and clipping keeps it.
  if (reservedName(out)) out = clip("_" + out, nameLimit, bytes);
  return out;
}

std::map<std::string, std::string> nameAll(const std::vector<node>& nodes, std::size_t bytes) {
  std::vector<const node*> order;
  order.reserve(nodes.size());
  for (const node& n : nodes) order.push_back(&n);
  std::ranges::stable_sort(order, [](const node* a, const node* b) { return a->Key < b->Key; });

  std::map<std::string, std::string> names;
  std::set<std::string> taken;  // upper-cased
  std::vector<std::string> local(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) local[i] = localName(order[i]->Name, bytes);

  // Names that need no change win over names that had to be changed.
  for (std::size_t i = 0; i < order.size(); ++i) {
    const node& n = *order[i];
    if (names.contains(n.Key) || local[i] != n.Name) continue;
    if (taken.insert(base::FoldKey(local[i])).second) names.emplace(n.Key, local[i]);
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    const node& n = *order[i];
    if (names.contains(n.Key)) continue;
    std::string name = local[i];
    for (int k = 2; taken.contains(base::FoldKey(name)); ++k) name = numbered(local[i], n.Dir, k, bytes);
    taken.insert(base::FoldKey(name));
    names.emplace(n.Key, std::move(name));
  }
  return names;
}

bool Parked(std::string_view name) { return base::ToLower(name.substr(0, 5)) == "~klq-"; }

bool Transient(std::string_view name) {
  const std::string l = base::ToLower(name);
  return l.starts_with("~$") || (l.starts_with(".~lock.") && l.ends_with("#")) || Parked(l) ||
         l.ends_with(".tmp") || l.ends_with(".crdownload") || l.ends_with(".partial") || l == "desktop.ini" ||
         l == "thumbs.db" || l == ".ds_store";
}

bool transientPath(std::string_view path) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    if (Transient(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
      return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::string parentOf(std::string_view path) {
  auto s = path.rfind('/');
  return s == std::string_view::npos ? std::string() : std::string(path.substr(0, s));
}

std::string_view lastName(std::string_view path) {
  auto s = path.rfind('/');
  return s == std::string_view::npos ? path : path.substr(s + 1);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p += dir;
  p += '/';
  p += name;
  return p;
}

}  // namespace klq::dc
