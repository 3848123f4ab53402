// The Explorer entries and the usage values, over the registry in memory.
#include <gtest/gtest.h>

#include "app/explorer.h"
#include "app/fixture.h"
#include "app/tray.h"
#include "base/file.h"
#include "base/text.h"
#include "tr/tr.h"

namespace klq::app {
namespace {

using test::caughtLog;
using test::scratch;

constexpr char kSID[] = "S-1-5-21-1-2-3-1001";

struct explorerFixture {
  host::memRegistry reg;
  scratch s;
  int refreshes = 0;
  explorer ex{reg, [] { return base::Result<std::string>(kSID); }, [this] { refreshes++; }, s.path(), appIcon()};
};

host::regValue valueOf(host::memRegistry& reg, host::hive h, const std::string& key, const std::string& name) {
  auto vs = reg.values(h, key);
  auto it = vs.find(base::FoldKey(name));
  return it == vs.end() ? host::regValue{} : it->second;
}

TEST(Explorer, ShownWithBothBatchesAndHiddenAgain) {
  explorerFixture f;
  caughtLog log;
  const std::string root = "C:\\Users\\Анна Мария\\KL&Q";
  showInExplorer(f.ex, root);
  const std::string icon = f.s.path("klq.ico");
  EXPECT_EQ(*base::ReadWholeFile(icon), appIcon());
  const std::string sync = syncRootKey(kSID);
  EXPECT_EQ(valueOf(f.reg, host::hive::machine, sync, "IconResource"), (host::regValue{host::regValue::expand, 0, icon + ",0"}));
  EXPECT_EQ(valueOf(f.reg, host::hive::machine, sync, "Flags"), (host::regValue{host::regValue::dword, 34, ""}));
  EXPECT_EQ(valueOf(f.reg, host::hive::machine, sync + "\\UserSyncRoots", kSID), (host::regValue{host::regValue::sz, 0, root}));
  EXPECT_EQ(valueOf(f.reg, host::hive::user, clsidKey() + "\\Instance\\InitPropertyBag", "TargetFolderPath"),
            (host::regValue{host::regValue::expand, 0, root}));
  EXPECT_EQ(valueOf(f.reg, host::hive::user, clsidKey() + "\\ShellFolder", "Attributes"),
            (host::regValue{host::regValue::dword, 0xF080004D, ""}));
  EXPECT_EQ(f.refreshes, 1);
  EXPECT_TRUE(log.all().empty());

  const int writes = f.reg.writes;
  showInExplorer(f.ex, root);  // again: the same state, every value written once more
  EXPECT_EQ(f.reg.writes, 2 * writes);
  EXPECT_EQ(valueOf(f.reg, host::hive::user, clsidKey(), ""), (host::regValue{host::regValue::sz, 0, "KL&Q"}));

  const std::string panel = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel";
  EXPECT_EQ(valueOf(f.reg, host::hive::user, panel, std::string(kClassID)).num, 1u);
  hideFromExplorer(f.ex);
  EXPECT_FALSE(f.reg.has(host::hive::user, clsidKey()));
  EXPECT_FALSE(f.reg.has(host::hive::user, clsidKey() + "\\Instance"));
  EXPECT_FALSE(f.reg.has(host::hive::machine, sync));
  EXPECT_FALSE(f.reg.has(host::hive::user,
                         "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\" + std::string(kClassID)));
  EXPECT_EQ(valueOf(f.reg, host::hive::user, panel, std::string(kClassID)).type, host::regValue::none);
  EXPECT_TRUE(f.reg.has(host::hive::user, panel));
  hideFromExplorer(f.ex);  // nothing left: nothing to say
  EXPECT_TRUE(log.all().empty());
  EXPECT_EQ(f.refreshes, 4);
}

TEST(Explorer, AMachineBatchRefusedStillWritesTheUsersEntries) {
  explorerFixture f;
  caughtLog log;
  f.reg.denyMachine = true;
  showInExplorer(f.ex, "C:\\KL&Q");
  EXPECT_TRUE(log.has("explorer menu: SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager\\"));
  EXPECT_FALSE(log.has("explorer side bar: "));
  EXPECT_EQ(valueOf(f.reg, host::hive::user, clsidKey(), "SortOrderIndex").num, 66u);

  explorerFixture g;
  g.ex.userSID = [] { return base::Result<std::string>(base::Fail(base::New("no token"))); };
  showInExplorer(g.ex, "C:\\KL&Q");
  EXPECT_TRUE(g.reg.has(host::hive::user, clsidKey()));
}

TEST(Explorer, SetValuesStopsAtTheFirstFailureNamingIt) {
  host::memRegistry reg;
  reg.denyMachine = true;
  base::Error err = setValues(reg, host::hive::machine, {{"A\\B", "x", {host::regValue::dword, 1, ""}}});
  EXPECT_EQ(err.Message(), "A\\B: access denied");
}

TEST(Explorer, UsageWrittenOnlyWhenItChanges) {
  (void)tr::Set("en");
  host::memRegistry reg;
  ASSERT_TRUE(reg.create(host::hive::user, clsidKey()));
  auto show = [&](std::optional<dc::Usage> u) {
    auto [changed, err] = showUsage(reg, clsidKey(), u);
    EXPECT_FALSE(err);
    return changed;
  };
  auto value = [&](const char* name) { return valueOf(reg, host::hive::user, clsidKey(), name); };
  const dc::Usage quarter{.Used = 50, .Limit = 200, .Limited = true};
  EXPECT_TRUE(show(quarter));
  EXPECT_EQ(value("System.PercentFull"), (host::regValue{host::regValue::dword, 25, ""}));
  EXPECT_EQ(value("System.PropList.TileInfo").text, "prop:*System.PercentFull;System.Comment");
  EXPECT_EQ(value("System.Comment").text, quarter.Text());
  const int writes = reg.writes;
  EXPECT_FALSE(show(quarter));
  EXPECT_EQ(reg.writes, writes);

  EXPECT_TRUE(show(dc::Usage{.Used = 300, .Limit = 200, .Limited = true}));
  EXPECT_EQ(value("System.PercentFull").num, 100u);
  EXPECT_TRUE(show(dc::Usage{.Used = 300}));  // the limit went away
  EXPECT_EQ(value("System.PercentFull").type, host::regValue::none);
  EXPECT_EQ(value("System.PropList.TileInfo").text, "prop:System.Comment");
  EXPECT_FALSE(show(dc::Usage{.Used = 300}));
  EXPECT_TRUE(show(std::nullopt));
  EXPECT_TRUE(reg.values(host::hive::user, clsidKey()).empty());
  EXPECT_FALSE(show(std::nullopt));

  auto [changed, err] = showUsage(reg, clsidKey() + "\\Gone", quarter);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(base::Is(err, base::ErrNotFound));
}

}  // namespace
}  // namespace klq::app
