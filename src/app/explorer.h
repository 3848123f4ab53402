// The sync folder's entry in Explorer's navigation pane, and the storage use shown on it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/registry.h"
#include "base/context.h"
#include "deskclient/api.h"
#include "deskclient/usage.h"

namespace klq::app {

inline constexpr std::string_view kClassID = "{4B1E7A90-2C5D-4E83-9F16-A07C3D58B2E1}";

struct regEntry {
  std::string key{};
  std::string name{};  // "" for the key's default value
  host::regValue value{};
};

std::string clsidKey();
std::string syncRootKey(const std::string& sid);
// The machine-wide batch: the sync root's own entry, under HKEY_LOCAL_MACHINE.
std::vector<regEntry> machineEntries(const std::string& sid, const std::string& icon, const std::string& root);
// The per-user batch: the namespace item in the navigation pane.
std::vector<regEntry> userEntries(const std::string& icon, const std::string& root);

// Writes the entries in order; stops at the first failure, naming its key (and value).
base::Error setValues(host::Registry& reg, host::hive h, const std::vector<regEntry>& entries);
// Deletes a key with all its subkeys, depth first; failures are logged.
void deleteTree(host::Registry& reg, host::hive h, const std::string& path);

// What the Explorer entries need from the system besides the registry.
struct explorer {
  host::Registry& reg;
  std::function<base::Result<std::string>()> userSID;
  std::function<void()> refresh;  // tells the shell to reload namespace entries and properties
  std::string dataDir;            // where the icon file goes
  std::string_view icon;          // the application icon's bytes
};

// Writes the icon file and both batches, then tells the shell. Problems are logged.
void showInExplorer(const explorer& ex, const std::string& root);
// Removes what showInExplorer wrote, except the icon file.
void hideFromExplorer(const explorer& ex);

// Brings the usage values under the key in line with u (none: removes them); true when anything
// was written or deleted (a failed write counts: Explorer may have seen part of it), and the
// first failure, after which the later values are left alone.
[[nodiscard]] std::pair<bool, base::Error> showUsage(host::Registry& reg, const std::string& key, const std::optional<dc::Usage>& u);
// Asks the server and updates the values; the shell hears of it when anything changed.
void updateUsage(const base::Context& ctx, const explorer& ex, const dc::API& api);

}  // namespace klq::app
