#include "app/explorer.h"

#include "host/system.h"
#include "base/file.h"
#include "base/log.h"

namespace klq::app {

namespace {
const std::string kExplorer = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\";
std::string desktopKey() { return kExplorer + "Desktop\\NameSpace\\" + std::string(kClassID); }
std::string computerKey() { return kExplorer + "MyComputer\\NameSpace\\" + std::string(kClassID); }
std::string startPanelKey() { return kExplorer + "HideDesktopIcons\\NewStartPanel"; }
host::regValue dword(uint32_t n) { return {.type = host::regValue::dword, .num = n}; }
host::regValue sz(std::string s) { return {.type = host::regValue::sz, .text = std::move(s)}; }
host::regValue expand(std::string s) { return {.type = host::regValue::expand, .text = std::move(s)}; }
}  // namespace

std::string clsidKey() { return "Software\\Classes\\CLSID\\" + std::string(kClassID); }

std::string syncRootKey(const std::string& sid) {
  return "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager\\Brevant.KLQ!" + sid + "!main";
}

std::vector<regEntry> machineEntries(const std::string& sid, const std::string& icon, const std::string& root) {
  const std::string k = syncRootKey(sid);
  return {
      {k, "DisplayNameResource", expand("KL&Q")},
      {k, "IconResource", expand(icon + ",0")},
      {k, "Flags", dword(34)},
      {k, "NamespaceCLSID", sz(std::string(kClassID))},
      {k + "\\UserSyncRoots", sid, sz(root)},
  };
}

std::vector<regEntry> userEntries(const std::string& icon, const std::string& root) {
  const std::string c = clsidKey();
  return {
      {c, "", sz("KL&Q")},
      {c, "System.IsPinnedToNameSpaceTree", dword(1)},
      {c, "SortOrderIndex", dword(66)},
      {c + "\\DefaultIcon", "", expand(icon + ",0")},
      {c + "\\InProcServer32", "", expand("%systemroot%\\system32\\shell32.dll")},
      {c + "\\Instance", "CLSID", sz("{0E5AAE11-A475-4c5b-AB00-C66DE400274E}")},
      {c + "\\Instance\\InitPropertyBag", "Attributes", dword(0x11)},
      {c + "\\Instance\\InitPropertyBag", "TargetFolderPath", expand(root)},
      {c + "\\ShellFolder", "FolderValueFlags", dword(0x28)},
      {c + "\\ShellFolder", "Attributes", dword(0xF080004D)},
      {desktopKey(), "", sz("KL&Q")},
      {computerKey(), "", sz("KL&Q")},
      {startPanelKey(), std::string(kClassID), dword(1)},
  };
}

base::Error setValues(host::Registry& reg, host::hive h, const std::vector<regEntry>& entries) {
  for (const regEntry& e : entries) {
    auto key = reg.create(h, e.key);
    if (!key) return base::Errorf("%s: %w", e.key, key.error());
    if (e.value.type == host::regValue::none) continue;
    if (base::Error err = (*key)->set(e.name, e.value)) return base::Errorf("%s %s: %w", e.key, e.name, err);
  }
  return {};
}

void deleteTree(host::Registry& reg, host::hive h, const std::string& path) {
  auto names = reg.subkeys(h, path);
  if (!names) return;  // nothing to delete
  for (const std::string& n : *names) deleteTree(reg, h, path + "\\" + n);
  if (base::Error err = reg.removeKey(h, path); err && !base::Is(err, base::ErrNotFound))
    base::Logf("registry: %s: %v", path, err);
}

void showInExplorer(const explorer& ex, const std::string& root) {
  const std::string icon = host::joinPath(ex.dataDir, "klq.ico");
  auto write = [&]() -> base::Error {
    KLQ_TRY_ASSIGN(base::File f, base::File::Open(icon, base::File::kWrite));
    KLQ_TRY(f.Write(ex.icon));
    return f.Close();
  };
  if (base::Error err = write()) base::Logf("icon: %v", err);
  auto sid = ex.userSID();
  base::Error err = sid ? setValues(ex.reg, host::hive::machine, machineEntries(*sid, icon, root)) : sid.error();
  if (err) base::Logf("explorer menu: %v", err);
  if (base::Error e = setValues(ex.reg, host::hive::user, userEntries(icon, root))) base::Logf("explorer side bar: %v", e);
  ex.refresh();
}

void hideFromExplorer(const explorer& ex) {
  if (auto sid = ex.userSID()) deleteTree(ex.reg, host::hive::machine, syncRootKey(*sid));
  deleteTree(ex.reg, host::hive::user, desktopKey());
  deleteTree(ex.reg, host::hive::user, computerKey());
  deleteTree(ex.reg, host::hive::user, clsidKey());
  if (auto k = ex.reg.open(host::hive::user, startPanelKey())) (void)(*k)->remove(std::string(kClassID));  // may be gone
  ex.refresh();
}

std::pair<bool, base::Error> showUsage(host::Registry& reg, const std::string& keyPath, const std::optional<dc::Usage>& u) {
  auto key = reg.open(host::hive::user, keyPath);
  if (!key) return {false, key.error()};
  bool changed = false;
  auto put = [&](const std::string& name, const host::regValue& v) -> base::Error {
    if (auto now = (*key)->get(name); now && *now == v) return {};
    changed = true;  // also when the write fails
    return (*key)->set(name, v);
  };
  auto drop = [&](const std::string& name) -> base::Error {
    base::Error err = (*key)->remove(name);
    if (base::Is(err, base::ErrNotFound)) return {};
    if (!err) changed = true;
    return err;
  };
  auto steps = [&]() -> base::Error {
    if (!u) {
      KLQ_TRY(drop("System.PropList.TileInfo"));
      KLQ_TRY(drop("System.PercentFull"));
      return drop("System.Comment");
    }
    KLQ_TRY(put("System.Comment", sz(u->Text())));
    if (u->Limited) {
      KLQ_TRY(put("System.PropList.TileInfo", sz("prop:*System.PercentFull;System.Comment")));
      return put("System.PercentFull", dword(uint32_t(u->Percent())));
    }
    KLQ_TRY(put("System.PropList.TileInfo", sz("prop:System.Comment")));
    return drop("System.PercentFull");
  };
  base::Error err = steps();
  return {changed, err};
}

void updateUsage(const base::Context& ctx, const explorer& ex, const dc::API& api) {
  auto u = api.Usage(ctx);
  if (!u) {
    base::Logf("usage: %v", u.error());
    return;
  }
  auto [changed, err] = showUsage(ex.reg, clsidKey(), *u);
  if (err) base::Logf("usage in explorer: %v", err);
  if (changed) ex.refresh();
}

}  // namespace klq::app
