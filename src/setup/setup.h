// Per-user installation, update and removal: the places, the steps and the program entry, written
// against small interfaces (the file system and the shell in Machine, the registry, the running
// client in Processes) so that every step runs against fakes in tests. The windows, the process
// frame and the Windows sides of the interfaces are in setup_win.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/registry.h"
#include "base/error.h"
#include "base/log.h"

namespace klq::setup {

inline constexpr std::string_view kAppKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\BrevantKLQ";
inline constexpr std::string_view kPublisher = "Brevant LAB";
inline constexpr std::string_view kMakerAddress = "https://brevant.example/klq";
inline constexpr std::string_view kSetupMutex = "Local\\Brevant-KLQ-setup";
inline constexpr std::string_view kSetupClass = "BrevantKLQSetup";
inline constexpr std::string_view kTrayClass = "BrevantKLQTray";
inline constexpr std::string_view kSignOutMessage = "BrevantKLQUninstall";
inline constexpr std::string_view kUninstallerPrefix = "klq-uninstall-";

// "install", "uninstall" or "" (the ordinary client): the first argument "/install" or
// "/uninstall" in any case, else "install" when the executable's file name holds "setup".
std::string setupMode(const std::vector<std::string>& args, const std::string& exePath);

// %LOCALAPPDATA%\Programs\Brevant KLQ, its klq-client.exe, and the Start menu shortcut under
// %APPDATA%.
std::string installDir();
std::string installedExe();
std::string startMenuLink();
// The temporary uninstaller: the temporary folder joined with "klq-uninstall-<pid>.exe".
std::string uninstallerPath(const std::string& tempDir, uint32_t pid);

// An uninstall started from exe hands over to a temporary copy when exe lies in the install
// folder (it cannot delete itself); from anywhere else it runs directly.
bool runsFromCopy(const std::string& exe, const std::string& installDir);
// A temporary uninstaller, which has itself deleted once it has ended.
bool isUninstallerCopy(const std::string& exe);

// The command that has the command interpreter delete a temporary uninstaller once it has ended,
// run in the file's folder: it retries for about a minute while the file is still in use. Only the
// file's own name goes into it, and only in the form "klq-uninstall-<digits>.exe": no path, and
// so no "%", ever reaches the interpreter.
base::Result<std::string> removeCommand(const std::string& name);

// A path with redundant separators, "." and ".." resolved; "\" and "/" both separate.
std::string cleanPath(std::string_view p);
// The same path after cleaning, without regard to case.
bool samePath(std::string_view a, std::string_view b);
// The folder part of a path, and its last name.
std::string dirOf(std::string_view p);
std::string baseName(std::string_view p);

// What setup does to files, the shell and the running client.
class Machine {
 public:
  virtual ~Machine() = default;
  virtual bool exists(const std::string& path) = 0;
  virtual base::Result<uint64_t> fileSize(const std::string& path) = 0;
  // Creates a folder with its missing parents.
  virtual base::Error makeDirs(const std::string& path) = 0;
  virtual base::Error copyFile(const std::string& from, const std::string& to) = 0;
  // Moves a file to a name that is free; ErrNotFound when from is missing.
  virtual base::Error rename(const std::string& from, const std::string& to) = 0;
  // ErrNotFound when the file is missing.
  virtual base::Error removeFile(const std::string& path) = 0;
  // A folder with all its content; a missing folder counts as success.
  virtual base::Error removeAll(const std::string& path) = 0;
  // An empty folder.
  virtual base::Error removeDir(const std::string& path) = 0;
  virtual base::Error makeShortcut(const std::string& link, const std::string& target,
                                   const std::string& description) = 0;
  // The client stopped for an install (asked to quit) or an uninstall (asked to sign out first).
  virtual base::Error stopClient(bool forUninstall) = 0;
  // Removes the sync folder's entries from Explorer.
  virtual void hideFromExplorer() = 0;
  // Today's local date as eight digits, year, month, day.
  virtual std::string today() = 0;
  // Waits before a step is tried again.
  virtual void pause(std::chrono::milliseconds d) = 0;
};

// Setup's own log, "setup.log" in dir (made when missing), else in the temporary folder; the
// lines go there while the returned logger lives. logPath() then names the file.
std::unique_ptr<base::Logger> openSetupLog(const std::string& dir, const std::string& tempDir);
const std::string& logPath();
// A failure text for the user, with where the log is when there is one.
std::string withLog(std::string text);

// The fixed places one setup run works with.
struct places {
  std::string installDir, installedExe, startMenuLink;
  std::string dataDir;     // the client's data folder
  std::string syncFolder;  // the user's home folder joined with "KL&Q"
};
// The places of the current user.
places userPlaces();

// The installed version: "DisplayVersion" of the program entry while the installed executable
// exists; "" when not installed.
std::string installedVersion(Machine& m, host::Registry& reg, const places& p);
// The version shown on the setup card: this version, or "installed → this" when they differ.
std::string versionLabel(const std::string& installed, std::string_view current);

// The setup card's catalog keys of title and button, and its version label, for the installed
// version ("" when none): an update when any version is installed, also the same one.
struct setupTexts {
  std::string titleKey, buttonKey, label;
};
setupTexts textsFor(const std::string& installed);

// Writes the program entry for the installed executable exe.
base::Error registerApp(Machine& m, host::Registry& reg, const std::string& exe);

// Installs or updates from the executable source: stops the client, swaps the executable through
// ".new" and ".old" (rolled back on failure), the shortcut, the entry and an existing Run value.
base::Error install(Machine& m, host::Registry& reg, const places& p, const std::string& source);

// Stops the client with sign-out and removes the installation and the data. The path of the sync
// folder when it is still there (it holds files that could not be sent), else "".
struct removal {
  std::string folder;
  base::Error err;
};
removal uninstall(Machine& m, host::Registry& reg, const places& p);

// The running client as stopClient sees it.
class Processes {
 public:
  class Process {
   public:
    virtual ~Process() = default;
    // True when the process has ended within d.
    virtual bool wait(std::chrono::milliseconds d) = 0;
    virtual void terminate(uint32_t code) = 0;
  };
  virtual ~Processes() = default;
  // The client's tray window, or 0.
  virtual uintptr_t findTray() = 0;
  // The process of the window, opened for waiting and ending.
  virtual base::Result<std::unique_ptr<Process>> openOwner(uintptr_t win) = 0;
  // Posts the sign-out request (the registered message) or WM_CLOSE.
  virtual void post(uintptr_t win, bool signOut) = 0;
  virtual bool exists(const std::string& path) = 0;
  virtual base::Result<std::unique_ptr<Process>> start(const std::string& exe, const std::string& arg) = 0;
};

inline constexpr std::chrono::seconds kInstallWait{30}, kUninstallWait{180}, kCloseWait{15}, kKillWait{5};
// A shortcut that cannot be deleted at once is tried this often, this far apart.
inline constexpr int kShortcutTries = 10;
inline constexpr std::chrono::milliseconds kShortcutWait{500};

// Install: asks a running client to quit and waits 30 s; fails with the text that asks the user to
// close it. Uninstall: asks it to sign out (or starts installed, else running, with "/leave" when
// none runs), waits 180 s, then asks it to quit, and at last ends it.
base::Error stopClient(Processes& ps, bool forUninstall, const std::string& installed, const std::string& running);

}  // namespace klq::setup
