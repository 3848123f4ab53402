/*
 * Keeps a whole registry in one map, from a folded hive and path to a key's spelling and values,
 * with one mutex around each operation. create and open hand out handles that hold the folded path
 * and a reference to the registry, and look the key up again on each call, so the registry must
 * outlive them. Parent and child are related by their paths alone: subkeys and removeKey find
 * children by scanning the map for a prefix.
 */
#include "host/registry.h"

#include "base/text.h"

namespace klq::host {

namespace {
base::Error denied() { return base::New("access denied"); }
}  // namespace

// The hive prefix keeps equal paths under the two hives apart.
std::string memRegistry::fold(hive h, const std::string& path) {
  return (h == hive::machine ? "HKLM\\" : "HKCU\\") + base::FoldKey(path);
}

class memRegistry::handle final : public Registry::Key {
 public:
  // deny is settled when the handle is made; changing denyMachine later does not affect a handle
  // already open.
  handle(memRegistry& r, std::string k, bool deny) : r_(r), k_(std::move(k)), deny_(deny) {}
  base::Result<regValue> get(const std::string& name) override {
    std::lock_guard lk(r_.mu_);
    auto& vs = r_.keys_[k_].values;
    auto it = vs.find(base::FoldKey(name));
    if (it == vs.end()) return base::Fail(base::ErrNotFound);
    return it->second;
  }
  base::Error set(const std::string& name, const regValue& v) override {
    std::lock_guard lk(r_.mu_);
    // Counted ahead of the denial check, so a refused write counts as well.
    r_.writes++;
    if (deny_) return denied();
    r_.keys_[k_].values[base::FoldKey(name)] = v;
    return {};
  }
  base::Error remove(const std::string& name) override {
    std::lock_guard lk(r_.mu_);
    if (deny_) return denied();
    return r_.keys_[k_].values.erase(base::FoldKey(name)) ? base::Error() : base::ErrNotFound;
  }

 private:
  memRegistry& r_;
  std::string k_;
  bool deny_;
};

// Denial is checked before the loop, so a refused call leaves no parents behind.
base::Result<std::unique_ptr<Registry::Key>> memRegistry::create(hive h, const std::string& path) {
  std::lock_guard lk(mu_);
  if (h == hive::machine && denyMachine) return base::Fail(denied());
  // Every parent exists as a key of its own, as in the real registry.
  for (size_t i = 0; i <= path.size(); i++)
    if (i == path.size() || path[i] == '\\') {
      // For "A\B" the loop enters "A", then "A\B" when i reaches the end. A name is filled in just
      // once, so creating "a\b" later keeps the first spelling.
      auto& k = keys_[fold(h, path.substr(0, i))];
      if (k.name.empty()) k.name = path.substr(0, i);
    }
  return std::make_unique<handle>(*this, fold(h, path), false);
}

// With denyMachine set, a machine key still opens and can be read; set and remove on the handle
// are what fail.
base::Result<std::unique_ptr<Registry::Key>> memRegistry::open(hive h, const std::string& path) {
  std::lock_guard lk(mu_);
  if (!keys_.contains(fold(h, path))) return base::Fail(base::ErrNotFound);
  return std::make_unique<handle>(*this, fold(h, path), h == hive::machine && denyMachine);
}

base::Result<std::vector<std::string>> memRegistry::subkeys(hive h, const std::string& path) {
  std::lock_guard lk(mu_);
  const std::string k = fold(h, path);
  if (!keys_.contains(k)) return base::Fail(base::ErrNotFound);
  std::vector<std::string> out;
  for (const auto& [name, v] : keys_) {
    // Under "HKCU\A", "HKCU\A\B" passes, "HKCU\AB" fails for want of the backslash, and
    // "HKCU\A\B\C" is dropped next as a grandchild. The length test comes first so that the index
    // is in range.
    if (name.size() <= k.size() + 1 || name.compare(0, k.size(), k) != 0 || name[k.size()] != '\\') continue;
    if (name.find('\\', k.size() + 1) != std::string::npos) continue;
    out.push_back(v.name.substr(v.name.rfind('\\') + 1));
  }
  return out;
}

// A missing key is reported before a denied one, and denial before subkeys. The key's values go
// with it.
base::Error memRegistry::removeKey(hive h, const std::string& path) {
  std::lock_guard lk(mu_);
  const std::string k = fold(h, path);
  if (!keys_.contains(k)) return base::ErrNotFound;
  if (h == hive::machine && denyMachine) return denied();
  for (const auto& [name, v] : keys_)
    if (name.size() > k.size() && name.compare(0, k.size(), k) == 0 && name[k.size()] == '\\')
      return base::New("key has subkeys");
  keys_.erase(k);
  return {};
}

bool memRegistry::has(hive h, const std::string& path) {
  std::lock_guard lk(mu_);
  return keys_.contains(fold(h, path));
}

// Gives a copy. A missing key and a key without values both come back empty; has tells them apart.
std::map<std::string, regValue> memRegistry::values(hive h, const std::string& path) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(fold(h, path));
  return it == keys_.end() ? std::map<std::string, regValue>{} : it->second.values;
}

}  // namespace klq::host
