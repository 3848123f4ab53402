// The setup steps against a file system, registry and client in memory: which mode a start is, the
// paths, installing and updating with the swap of the executable and its roll-back, the program
// entry, the Run value, removing, and how the running client is stopped.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "host/system.h"
#include "base/log.h"
#include "base/text.h"
#include "setup/autostart.h"
#include "setup/fakes.h"
#include "setup/setup.h"
#include "tr/tr.h"

namespace klq::setup {
namespace {

using host::hive;
using host::regValue;
using testing::fakeMachine;

const places kPlaces{
    .installDir = "C:\\Users\\anna\\AppData\\Local\\Programs\\Brevant KLQ",
    .installedExe = "C:\\Users\\anna\\AppData\\Local\\Programs\\Brevant KLQ\\klq-client.exe",
    .startMenuLink = "C:\\Users\\anna\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\KL&Q.lnk",
    .dataDir = "C:\\Users\\anna\\AppData\\Local\\Brevant\\KLQ",
    .syncFolder = "C:\\Users\\anna\\KL&Q",
};
const std::string kSource = "C:\\Users\\anna\\Downloads\\KLQ-Setup.exe";
const std::string kExe = kPlaces.installedExe;

regValue sz(std::string s) { return {.type = regValue::sz, .text = std::move(s)}; }
regValue dword(uint32_t n) { return {.type = regValue::dword, .num = n}; }

class Setup : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tr::Set("en")); }
  void TearDown() override { tr::Set("ru"); }
  fakeMachine m;
  host::memRegistry reg;
};

TEST(SetupMode, ArgumentsAndFileName) {
  struct Case {
    std::vector<std::string> args;
    std::string exe, mode;
  };
  const Case cases[] = {
      {{}, "C:\\Downloads\\KLQ-Setup.exe", "install"},
      {{}, "C:\\Downloads\\klqSETUP (1).exe", "install"},
      {{"/UNINSTALL"}, "C:\\Downloads\\KLQ-Setup.exe", "uninstall"},
      {{"/Install"}, kExe, "install"},
      {{"/uninstall"}, kExe, "uninstall"},
      {{}, kExe, ""},
      {{"/leave"}, kExe, ""},
      {{"/uninstall-now"}, kExe, ""},
      {{"x", "/install"}, kExe, ""},
      {{}, "C:\\setup\\klq-client.exe", ""},  // only the file's own name counts
  };
  for (const Case& c : cases)
    EXPECT_EQ(setupMode(c.args, c.exe), c.mode) << (c.args.empty() ? "" : c.args[0]) << " " << c.exe;
}

TEST(Paths, CleanedAndComparedWithoutCase) {
  struct Case {
    const char *a, *b;
    bool same;
  };
  const Case cases[] = {
      {"C:\\Users\\Anna\\AppData\\Local\\Programs\\Brevant KLQ",
       "c:\\users\\anna\\appdata\\local\\programs\\brevant klq", true},
      {"C:\\a\\\\b\\.\\c\\..\\", "C:/A/B", true},
      {"C:\\a\\b", "C:\\a\\b\\c\\..\\..\\b", true},
      {"C:\\a\\b", "C:\\a\\bc", false},
      {"C:\\a", "D:\\a", false},
      {"C:\\..\\a", "C:\\a", true},
      {"ПАПКА\\ФАЙЛ", "папка\\файл", true},
  };
  for (const Case& c : cases) EXPECT_EQ(samePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
  EXPECT_EQ(dirOf(kExe), kPlaces.installDir);
  EXPECT_EQ(dirOf("C:\\klq.exe"), "C:\\");
  EXPECT_EQ(baseName(kExe), "klq-client.exe");
}

#ifndef _WIN32  // under Windows the setup test of the real places shows them
TEST(Paths, FromTheEnvironment) {
  setenv("LOCALAPPDATA", "/home/anna/local", 1);
  setenv("APPDATA", "/home/anna/roaming", 1);
  EXPECT_EQ(installDir(), "/home/anna/local/Programs/Brevant KLQ");
  EXPECT_EQ(installedExe(), "/home/anna/local/Programs/Brevant KLQ/klq-client.exe");
  EXPECT_EQ(startMenuLink(), "/home/anna/roaming/Microsoft/Windows/Start Menu/Programs/KL&Q.lnk");
  EXPECT_EQ(uninstallerPath("/tmp", 4242), "/tmp/klq-uninstall-4242.exe");
  unsetenv("LOCALAPPDATA");
  unsetenv("APPDATA");
}
#endif

TEST_F(Setup, FirstInstall) {
  m.put(kSource, std::string(5000, 'n'));
  ASSERT_FALSE(install(m, reg, kPlaces, kSource));
  EXPECT_EQ(m.content(kExe), std::string(5000, 'n'));
  EXPECT_FALSE(m.exists(kExe + ".new"));
  EXPECT_FALSE(m.exists(kExe + ".old"));
  EXPECT_EQ(m.stopped, std::vector<bool>{false}) << "a running client is asked to quit, not to sign out";
  ASSERT_EQ(m.shortcuts.size(), 1u);
  EXPECT_EQ(m.shortcuts[0], kPlaces.startMenuLink + " -> " + kExe + " (Client for Windows)");
  const std::map<std::string, regValue> want = {
      {"DISPLAYNAME", sz("KL&Q")},
      {"DISPLAYVERSION", sz("0.4.0")},
      {"PUBLISHER", sz("Brevant LAB")},
      {"DISPLAYICON", sz(kExe + ",0")},
      {"INSTALLLOCATION", sz(kPlaces.installDir)},
      {"UNINSTALLSTRING", sz("\"" + kExe + "\" /uninstall")},
      {"URLINFOABOUT", sz(std::string(kMakerAddress))},
      {"INSTALLDATE", sz("20261218")},
      {"NOMODIFY", dword(1)},
      {"NOREPAIR", dword(1)},
      {"ESTIMATEDSIZE", dword(4)},
  };
  EXPECT_EQ(reg.values(hive::user, std::string(kAppKey)), want);
  EXPECT_FALSE(reg.has(hive::machine, std::string(kAppKey)));
  EXPECT_FALSE(autostart(reg)) << "installing never turns start with Windows on";
  EXPECT_EQ(installedVersion(m, reg, kPlaces), "0.4.0");
}

TEST_F(Setup, UpdateSwapsTheExecutableAndMovesTheRunValue) {
  m.put(kSource, "new");
  m.put(kExe, "old");
  m.put(kExe + ".old", "older");  // left by an earlier update
  ASSERT_FALSE(setAutostartTo(reg, "C:\\elsewhere\\klq-client.exe"));
  ASSERT_FALSE(install(m, reg, kPlaces, kSource));
  EXPECT_EQ(m.content(kExe), "new");
  EXPECT_FALSE(m.exists(kExe + ".old"));
  EXPECT_EQ(reg.values(hive::user, std::string(kRunKey))["BREVANT KL&Q"], sz("\"" + kExe + "\""));
}

TEST_F(Setup, FailedSwapKeepsThePreviousExecutable) {
  struct Case {
    const char* name;
    std::string failing;  // the op that fails
  };
  const Case cases[] = {
      {"copy to .new", "copy " + kSource + " " + kExe + ".new"},
      {"moving the old one aside", "rename " + kExe + " " + kExe + ".old"},
      {"putting the new one in place", "rename " + kExe + ".new " + kExe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeMachine fm;
    host::memRegistry r;
    fm.put(kSource, "new");
    fm.put(kExe, "old");
    const base::Error boom = base::New("boom");
    fm.fault = [&](const std::string& op) { return op == c.failing ? boom : base::Error(); };
    base::Error err = install(fm, r, kPlaces, kSource);
    EXPECT_TRUE(base::Is(err, boom)) << err.Message();
    EXPECT_EQ(fm.content(kExe), "old");
    EXPECT_FALSE(fm.exists(kExe + ".new"));
    EXPECT_FALSE(fm.exists(kExe + ".old"));
    EXPECT_FALSE(r.has(hive::user, std::string(kAppKey))) << "no entry for a failed install";
  }
}

TEST_F(Setup, InstalledExecutableItselfSkipsTheCopy) {
  m.put(kExe, "same");
  const std::string itself = "c:\\users\\ANNA\\AppData\\Local\\Programs\\Brevant KLQ\\.\\klq-client.exe";
  ASSERT_FALSE(install(m, reg, kPlaces, itself));
  for (const std::string& op : m.ops) {
    EXPECT_FALSE(op.starts_with("copy")) << op;
    EXPECT_FALSE(op.starts_with("rename")) << op;
  }
  EXPECT_EQ(m.content(kExe), "same");
  EXPECT_EQ(m.shortcuts.size(), 1u);
  EXPECT_EQ(reg.values(hive::user, std::string(kAppKey))["DISPLAYVERSION"], sz("0.4.0"));
}

TEST_F(Setup, FailuresThatEndTheInstallAndThoseThatDoNot) {
  m.put(kSource, "new");
  const base::Error boom = base::New("boom");
  m.fault = [&](const std::string& op) { return op.starts_with("shortcut") ? boom : base::Error(); };
  EXPECT_FALSE(install(m, reg, kPlaces, kSource)) << "a shortcut is not worth failing for";
  EXPECT_EQ(m.content(kExe), "new");

  fakeMachine stopped;
  stopped.put(kSource, "new");
  stopped.stopResult = base::New("still running");
  EXPECT_EQ(install(stopped, reg, kPlaces, kSource), stopped.stopResult);
  EXPECT_EQ(stopped.ops, std::vector<std::string>{"stop"}) << "nothing is touched while the client runs";
}

TEST_F(Setup, FailedProgramEntryFailsTheInstall) {
  // A registry that refuses the user's hive: the entry cannot be written.
  class refusing final : public host::Registry {
   public:
    base::Result<std::unique_ptr<Key>> create(hive, const std::string&) override {
      return base::Fail(base::New("access denied"));
    }
    base::Result<std::unique_ptr<Key>> open(hive, const std::string&) override { return base::Fail(base::ErrNotFound); }
    base::Result<std::vector<std::string>> subkeys(hive, const std::string&) override {
      return base::Fail(base::ErrNotFound);
    }
    base::Error removeKey(hive, const std::string&) override { return base::ErrNotFound; }
  } r;
  m.put(kSource, "new");
  base::Error err = install(m, r, kPlaces, kSource);
  EXPECT_EQ(err.Message(), "access denied");
}

TEST_F(Setup, InstalledVersionAndLabel) {
  EXPECT_EQ(installedVersion(m, reg, kPlaces), "") << "nothing installed";
  ASSERT_FALSE((*reg.create(hive::user, std::string(kAppKey)))->set("DisplayVersion", sz("0.3.9")));
  EXPECT_EQ(installedVersion(m, reg, kPlaces), "") << "an entry without its executable";
  m.put(kExe, "x");
  EXPECT_EQ(installedVersion(m, reg, kPlaces), "0.3.9");
  EXPECT_EQ(versionLabel("0.3.9", "0.4.0"), "0.3.9 → 0.4.0");
  EXPECT_EQ(versionLabel("0.4.0", "0.4.0"), "0.4.0");
  EXPECT_EQ(versionLabel("", "0.4.0"), "0.4.0");

  struct Case {
    std::string installed, title, button, label;
  };
  const Case cases[] = {
      {"", "Установка KL&Q", "Установить", "0.4.0"},
      {"0.3.9", "Обновление KL&Q", "Обновить", "0.3.9 → 0.4.0"},
      {"0.4.0", "Обновление KL&Q", "Обновить", "0.4.0"},  // the same version is replaced all the same
  };
  for (const Case& c : cases) {
    setupTexts t = textsFor(c.installed);
    EXPECT_EQ(t.titleKey, c.title) << c.installed;
    EXPECT_EQ(t.buttonKey, c.button) << c.installed;
    EXPECT_EQ(t.label, c.label) << c.installed;
  }
}

TEST(SetupLog, InTheDataFolderElseInTheTemporaryOneAndNamedInFailureTexts) {
  namespace fs = std::filesystem;
  const fs::path top = fs::temp_directory_path() / ("klq-setup-log-" + std::to_string(std::random_device()()));
  fs::create_directories(top / "temp");
  { std::ofstream(top / "blocked") << "a file where the data folder should be"; }
  struct row {
    fs::path data, want;
  } rows[] = {
      {top / "data", top / "data" / "setup.log"},
      {top / "blocked" / "data", top / "temp" / "setup.log"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.data.string());
    base::LogSink old = base::SetLog([](std::string_view) {});
    auto log = openSetupLog(base::PathToUtf8(r.data), base::PathToUtf8(top / "temp"));
    base::Log("install: it went wrong");
    (void)base::SetLog(old);  // before the logger goes
    ASSERT_TRUE(log);
    log.reset();
    EXPECT_EQ(logPath(), base::PathToUtf8(r.want));
    std::ifstream in(r.want);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("install: it went wrong"), std::string::npos) << text;
    (void)tr::Set("en");
    EXPECT_EQ(withLog("Could not install: no room"),
              "Could not install: no room\nDetails are in the log: " + base::PathToUtf8(r.want));
    (void)tr::Set("ru");
  }
  std::error_code ec;
  fs::remove_all(top, ec);
}

TEST(RemoveLater, WhoHandsOverAndWhoIsDeleted) {
  struct Case {
    std::string exe;
    bool fromCopy, deleted;
  };
  const Case cases[] = {
      {kExe, true, false},
      {"C:\\USERS\\anna\\AppData\\Local\\Programs\\Brevant KLQ\\klq-client.exe", true, false},
      {kSource, false, false},  // the downloaded setup file runs directly and stays
      {"C:\\Users\\anna\\AppData\\Local\\Temp\\klq-uninstall-4242.exe", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runsFromCopy(c.exe, kPlaces.installDir), c.fromCopy) << c.exe;
    EXPECT_EQ(isUninstallerCopy(c.exe), c.deleted) << c.exe;
  }
}

TEST(RemoveLater, OnlyTheUninstallersOwnNameReachesTheInterpreter) {
  auto cmd = removeCommand("klq-uninstall-4242.exe");
  ASSERT_TRUE(cmd) << cmd.error().Message();
  EXPECT_NE(cmd->find(" del /f /q klq-uninstall-4242.exe "), std::string::npos) << *cmd;
  for (const char* name : {"klq-uninstall-.exe", "klq-uninstall-12%TEMP%.exe", "klq-uninstall-1 & calc.exe",
                           "klq-uninstall-1.exe\"", "C:\\x\\klq-uninstall-1.exe", "klq-client.exe"})
    EXPECT_FALSE(removeCommand(name)) << name;
}

TEST_F(Setup, Autostart) {
  EXPECT_FALSE(autostart(reg));
  EXPECT_FALSE(setAutostart(reg, false, "")) << "off when it is off already";
  ASSERT_FALSE(setAutostart(reg, true, "C:\\P\\klq-client.exe"));
  EXPECT_TRUE(autostart(reg));
  EXPECT_EQ(reg.values(hive::user, std::string(kRunKey))["BREVANT KL&Q"], sz("\"C:\\P\\klq-client.exe\""));
  ASSERT_FALSE(setAutostart(reg, false, ""));
  EXPECT_FALSE(autostart(reg));
  EXPECT_TRUE(reg.has(hive::user, std::string(kRunKey))) << "the Run key itself stays";
}

// --- uninstall ---

class Uninstall : public Setup {
 protected:
  void SetUp() override {
    Setup::SetUp();
    m.put(kSource, "exe");
    ASSERT_FALSE(install(m, reg, kPlaces, kSource));
    ASSERT_FALSE(setAutostartTo(reg, kExe));
    m.put(kPlaces.dataDir + "\\config.json", "{}");
    m.put(kPlaces.startMenuLink, "lnk");
    m.ops.clear();
    m.stopped.clear();
  }
};

TEST_F(Uninstall, RemovesEverythingInOrder) {
  removal r = uninstall(m, reg, kPlaces);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.folder, "");
  const std::vector<std::string> want = {
      "stop to leave",
      "hide",
      "remove " + kPlaces.startMenuLink,
      "removeAll " + kPlaces.installDir,
      "removeAll " + kPlaces.dataDir,
      "rmdir " + dirOf(kPlaces.dataDir),
  };
  EXPECT_EQ(m.ops, want);
  EXPECT_FALSE(m.exists(kExe));
  EXPECT_FALSE(m.exists(kPlaces.startMenuLink));
  EXPECT_FALSE(m.exists(kPlaces.dataDir + "\\config.json"));
  EXPECT_FALSE(reg.has(hive::user, std::string(kAppKey)));
  EXPECT_FALSE(autostart(reg));
}

TEST_F(Uninstall, AShortcutThatIsHeldIsTriedAgainAndOneThatStaysIsLogged) {
  struct row {
    int refusals;  // how often the shell holds the shortcut
    bool stays;
  } rows[] = {{2, false}, {kShortcutTries, true}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.refusals);
    m.put(kPlaces.startMenuLink, "lnk");
    m.ops.clear();
    int refused = 0;
    m.fault = [&](const std::string& op) -> base::Error {
      if (op == "remove " + kPlaces.startMenuLink && refused < c.refusals) {
        refused++;
        return base::New("sharing violation");
      }
      return {};
    };
    std::vector<std::string> lines;
    base::LogSink old = base::SetLog([&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_FALSE(uninstall(m, reg, kPlaces).err);
    (void)base::SetLog(old);
    const auto tries = std::count(m.ops.begin(), m.ops.end(), "remove " + kPlaces.startMenuLink);
    EXPECT_EQ(tries, c.stays ? kShortcutTries : c.refusals + 1);
    EXPECT_EQ(m.exists(kPlaces.startMenuLink), c.stays);
    const bool logged = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with("shortcut: " + kPlaces.startMenuLink + " stays: sharing violation");
    });
    EXPECT_EQ(logged, c.stays);
  }
}

TEST_F(Uninstall, UnsentFilesKeepTheFolder) {
  m.put(kPlaces.syncFolder + "\\draft.txt", "unsent");
  m.dirs.insert(fakeMachine::k(kPlaces.syncFolder));
  removal r = uninstall(m, reg, kPlaces);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.folder, kPlaces.syncFolder);
  EXPECT_EQ(m.content(kPlaces.syncFolder + "\\draft.txt"), "unsent");
}

TEST_F(Uninstall, ClientThatCannotBeStoppedLeavesEverything) {
  m.stopResult = base::New("cannot open the process");
  removal r = uninstall(m, reg, kPlaces);
  EXPECT_EQ(r.err, m.stopResult);
  EXPECT_EQ(m.ops, std::vector<std::string>{"stop to leave"});
  EXPECT_TRUE(m.exists(kExe));
  EXPECT_TRUE(reg.has(hive::user, std::string(kAppKey)));
  EXPECT_TRUE(autostart(reg));
}

TEST_F(Uninstall, FolderFailuresAreTheResult) {
  const base::Error program = base::New("program folder in use"), data = base::New("data folder in use");
  struct Case {
    const char* name;
    bool failProgram, failData;
    base::Error want;
  };
  const Case cases[] = {{"program folder", true, false, program},
                        {"data folder", false, true, data},
                        {"both: the program folder's", true, true, program}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeMachine fm = m;
    host::memRegistry r;
    fm.fault = [&](const std::string& op) {
      if (c.failProgram && op == "removeAll " + kPlaces.installDir) return program;
      if (c.failData && op == "removeAll " + kPlaces.dataDir) return data;
      return base::Error();
    };
    EXPECT_EQ(uninstall(fm, r, kPlaces).err, c.want);
  }
}

// --- stopping the client ---

class fakeProcesses final : public Processes {
 public:
  struct proc final : Process {
    fakeProcesses& ps;
    explicit proc(fakeProcesses& p) : ps(p) {}
    bool wait(std::chrono::milliseconds d) override {
      ps.log.push_back("wait " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
      if (ps.ends.empty()) return true;
      bool e = ps.ends.front();
      ps.ends.pop_front();
      return e;
    }
    void terminate(uint32_t code) override { ps.log.push_back("terminate " + std::to_string(code)); }
  };
  uintptr_t tray = 0;
  bool installedExists = true;
  base::Error openErr, startErr;
  std::deque<bool> ends;  // what each wait finds; empty: ended
  std::vector<std::string> log;

  uintptr_t findTray() override { return tray; }
  base::Result<std::unique_ptr<Process>> openOwner(uintptr_t) override {
    log.push_back("open");
    if (openErr) return base::Fail(openErr);
    return std::unique_ptr<Process>(std::make_unique<proc>(*this));
  }
  void post(uintptr_t, bool signOut) override { log.push_back(signOut ? "post sign-out" : "post close"); }
  bool exists(const std::string&) override { return installedExists; }
  base::Result<std::unique_ptr<Process>> start(const std::string& exe, const std::string& arg) override {
    log.push_back("start " + exe + " " + arg);
    if (startErr) return base::Fail(startErr);
    return std::unique_ptr<Process>(std::make_unique<proc>(*this));
  }
};

TEST_F(Setup, StopClient) {
  using L = std::vector<std::string>;
  struct Case {
    const char* name;
    bool forUninstall;
    uintptr_t tray;
    bool installedExists;
    std::deque<bool> ends;
    L log;
    bool fails;
  };
  const std::string run = "C:\\Downloads\\KLQ-Setup.exe";
  const Case cases[] = {
      {"install, none runs", false, 0, true, {}, {}, false},
      {"install, it quits", false, 7, true, {true}, {"open", "post close", "wait 30"}, false},
      {"install, it stays", false, 7, true, {false}, {"open", "post close", "wait 30"}, true},
      {"uninstall, it signs out", true, 7, true, {true}, {"open", "post sign-out", "wait 180"}, false},
      {"uninstall, none runs", true, 0, true, {true}, {"start " + kExe + " /leave", "wait 180"}, false},
      {"uninstall, none installed either", true, 0, false, {true}, {"start " + run + " /leave", "wait 180"}, false},
      {"uninstall, quits when asked again",
       true,
       7,
       true,
       {false, true},
       {"open", "post sign-out", "wait 180", "post close", "wait 15"},
       false},
      {"uninstall, ended by force",
       true,
       7,
       true,
       {false, false, true},
       {"open", "post sign-out", "wait 180", "post close", "wait 15", "terminate 1", "wait 5"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeProcesses ps;
    ps.tray = c.tray;
    ps.installedExists = c.installedExists;
    ps.ends = c.ends;
    base::Error err = stopClient(ps, c.forUninstall, kExe, run);
    EXPECT_EQ(ps.log, c.log);
    EXPECT_EQ(bool(err), c.fails);
    if (err) {
      EXPECT_EQ(err.Message(), "Close KL&Q from the menu of its icon next to the clock and try again.");
    }
  }
}

TEST_F(Setup, StopClientFailuresEndIt) {
  fakeProcesses open;
  open.tray = 7;
  open.openErr = base::New("access denied");
  EXPECT_EQ(stopClient(open, true, kExe, kExe), open.openErr);
  EXPECT_EQ(open.log, std::vector<std::string>{"open"}) << "nothing posted";

  fakeProcesses start;
  start.startErr = base::New("bad exe");
  EXPECT_EQ(stopClient(start, true, kExe, kExe), start.startErr);
}

}  // namespace
}  // namespace klq::setup
