// The Windows sides of setup's interfaces: files, the shell link, the running client, and start
// with Windows over the real registry.
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <windows.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "app/explorer.h"
#include "app/tray.h"
#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "base/wide.h"
#include "host/system.h"
#include "host/system_win.h"
#include "host/winerror.h"
#include "setup/autostart.h"
#include "setup/setup_win.h"

namespace klq::setup {

namespace {

// Turns a filesystem error code into an error naming the step and path; a clear code gives the
// empty error, so callers can return the result directly.
base::Error failed(const char* step, const std::string& path, const std::error_code& ec) {
  if (!ec) return {};
  return base::Errorf("%s %s: %w", step, path, host::winError(ec));
}

// Owns the process handle and closes it on destruction. wait() returns true only once the process
// has ended; a timeout and a failed wait both give false.
class process final : public Processes::Process {
 public:
  explicit process(HANDLE h) : h_(h) {}
  ~process() override { CloseHandle(h_); }
  bool wait(std::chrono::milliseconds d) override { return WaitForSingleObject(h_, DWORD(d.count())) == WAIT_OBJECT_0; }
  void terminate(uint32_t code) override { TerminateProcess(h_, code); }

 private:
  HANDLE h_;
};

class winProcesses final : public Processes {
 public:
  uintptr_t findTray() override {
    // 0 when no window of that class exists.
    return reinterpret_cast<uintptr_t>(FindWindowW(base::Wide(kTrayClass).c_str(), nullptr));
  }
  base::Result<std::unique_ptr<Process>> openOwner(uintptr_t win) override {
    DWORD pid = 0;
    if (!GetWindowThreadProcessId(reinterpret_cast<HWND>(win), &pid) || !pid) return base::Fail(host::lastError());
    // Just the two rights that the process class uses: SYNCHRONIZE for wait() and
    // PROCESS_TERMINATE for terminate().
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (!h) return base::Fail(host::lastError());
    return std::unique_ptr<Process>(std::make_unique<process>(h));
  }
  void post(uintptr_t win, bool signOut) override {
    // Windows gives the same number to every program that registers the same string, so sender and
    // receiver agree on it without a fixed constant.
    const UINT msg = signOut ? RegisterWindowMessageW(base::Wide(kSignOutMessage).c_str()) : WM_CLOSE;
    // Only queues the message and returns; whether the client really ends has to be learnt by
    // waiting on its process.
    PostMessageW(reinterpret_cast<HWND>(win), msg, 0, 0);
  }
  bool exists(const std::string& path) override {
    return GetFileAttributesW(base::Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  base::Result<std::unique_ptr<Process>> start(const std::string& exe, const std::string& arg) override {
    // A local, writable string, because CreateProcessW may modify the command line it is given.
    // The quotes keep a path with spaces together as the first argument.
    std::wstring cmd = base::Wide("\"" + exe + "\" " + arg);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(base::Wide(exe).c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return base::Fail(host::lastError());
    // The thread handle isn't needed; the process handle passes to the returned object, which
    // closes it.
    CloseHandle(pi.hThread);
    return std::unique_ptr<Process>(std::make_unique<process>(pi.hProcess));
  }
};

class winMachine final : public Machine {
 public:
  // Only a reference is kept, so the registry must outlive the machine.
  explicit winMachine(host::Registry& reg) : reg_(reg) {}

  bool exists(const std::string& path) override {
    return GetFileAttributesW(base::Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  base::Result<uint64_t> fileSize(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    if (!GetFileAttributesExW(base::Wide(path).c_str(), GetFileExInfoStandard, &d))
      return base::Fail(host::lastError());
    // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296 bytes. The cast comes
    // before the shift, which would otherwise exceed the width of a DWORD.
    return (uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  }
  base::Error makeDirs(const std::string& path) override {
    // Through the system's own calls, so that a failure is told in the system's words.
    std::vector<std::wstring> missing;
    // Climbs from the full path to the nearest parent that exists, collecting what is missing. For
    // C:\a\b\c with C:\a present, that is C:\a\b\c and then C:\a\b.
    for (std::wstring p = base::Wide(path); !p.empty();) {
      if (GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) break;
      missing.push_back(p);
      const size_t cut = p.find_last_of(L"\\/");
      // Stops before the bare drive: in C:\a the last separator is at index 2, and C: is not a
      // folder to create.
      if (cut == std::wstring::npos || cut < 3) break;
      p.resize(cut);
    }
    // In reverse, so that parents come before their children. A folder that appeared since the
    // check is as good as one made here.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
      if (!CreateDirectoryW(it->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return base::Errorf("mkdir %s: %w", path, host::lastError());
    return {};
  }
  // The qualifier matters: inside the class the plain name finds this member and would call it
  // again without end. The same holds for makeShortcut and stopClient below.
  base::Error copyFile(const std::string& from, const std::string& to) override { return setup::copyFile(from, to); }
  base::Error rename(const std::string& from, const std::string& to) override {
    // With no flags the move fails if the target exists, and a file is not copied to another
    // volume, so a caller must clear the target first.
    if (MoveFileExW(base::Wide(from).c_str(), base::Wide(to).c_str(), 0)) return {};
    return base::Errorf("rename %s: %w", from, host::lastError());
  }
  base::Error removeFile(const std::string& path) override {
    if (DeleteFileW(base::Wide(path).c_str())) return {};
    return base::Errorf("remove %s: %w", path, host::lastError());
  }
  base::Error removeAll(const std::string& path) override {
    std::error_code ec;
    // A path that does not exist is no error here, unlike in removeFile and removeDir.
    std::filesystem::remove_all(std::filesystem::path(base::Wide(path)), ec);
    return failed("remove", path, ec);
  }
  base::Error removeDir(const std::string& path) override {
    // Removes only an empty folder; one with contents gives an error and stays.
    if (RemoveDirectoryW(base::Wide(path).c_str())) return {};
    return base::Errorf("remove %s: %w", path, host::lastError());
  }
  base::Error makeShortcut(const std::string& link, const std::string& target, const std::string& d) override {
    return setup::makeShortcut(link, target, d);
  }
  base::Error stopClient(bool forUninstall) override { return setup::stopClient(forUninstall); }
  void hideFromExplorer() override {
    app::hideFromExplorer(app::explorer{reg_, host::userSID, host::refreshExplorer, host::dataDir(), app::appIcon()});
  }
  void pause(std::chrono::milliseconds d) override { Sleep(DWORD(d.count())); }
  std::string today() override {
    SYSTEMTIME t;
    GetLocalTime(&t);
    // Local date with padded fields, month 3 and day 7 giving 0307, so that the texts sort in date
    // order.
    return base::Sprintf("%04d%02d%02d", int(t.wYear), int(t.wMonth), int(t.wDay));
  }

 private:
  host::Registry& reg_;
};

}  // namespace

// Finds the path of the current executable, whatever its length, by doubling the buffer until the
// name fits.
base::Result<std::string> runningExe() {
  std::wstring buf(512, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return base::Fail(host::lastError());
    // A name that doesn't fit is cut and n equals the buffer size, so only a smaller n proves that
    // the path is whole.
    if (n < buf.size()) {
      buf.resize(n);
      return base::ToUtf8(std::u16string(buf.begin(), buf.end()));
    }
    buf.resize(buf.size() * 2);
  }
}

// Copies in blocks of 64 KB until a read returns 0 bytes. Read, write and close errors all end up
// in err, and the first one is reported.
base::Error copyFile(const std::string& from, const std::string& to) {
  KLQ_TRY_ASSIGN(base::File in, base::File::Open(from, base::File::kRead));
  KLQ_TRY_ASSIGN(base::File out, base::File::Open(to, base::File::kWrite));
  base::Error err;
  std::string buf(1 << 16, '\0');
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    if ((err = out.Write(std::string_view(buf.data(), *n)))) break;
  }
  // Closing can still report a failed write, so its result counts unless an earlier error is
  // known. It also has to come before the removal, as an open file may refuse deletion.
  if (base::Error closing = out.Close(); !err) err = closing;
  if (err) (void)base::RemoveFile(to);  // a part of a program is worse than none
  return err;
}

// Builds the .lnk file with the shell's COM objects. The steps sit in a lambda so that each early
// return still reaches the releases below. Working folder, description and icon are optional and
// their failures ignored; path, folder and save must succeed.
base::Error makeShortcut(const std::string& link, const std::string& target, const std::string& description) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const bool mine = SUCCEEDED(init);  // S_FALSE too: initialised already, but counted
  // RPC_E_CHANGED_MODE means that the thread already uses COM in another mode. COM works then, but
  // this call was not counted, so mine stays false and CoUninitialize is skipped.
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) return base::Errorf("com: %#x", uint32_t(init));
  IShellLinkW* sl = nullptr;
  IPersistFile* pf = nullptr;
  base::Error err = [&]() -> base::Error {
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&sl));
    if (FAILED(hr)) return base::Errorf("shell link: %#x", uint32_t(hr));
    if (FAILED(hr = sl->SetPath(base::Wide(target).c_str()))) return base::Errorf("shell link path: %#x", uint32_t(hr));
    (void)sl->SetWorkingDirectory(base::Wide(dirOf(target)).c_str());
    (void)sl->SetDescription(base::Wide(description).c_str());
    (void)sl->SetIconLocation(base::Wide(target).c_str(), 0);
    if (FAILED(hr = sl->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf))))
      return base::Errorf("shell link file: %#x", uint32_t(hr));
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(base::Wide(dirOf(link))), ec);
    KLQ_TRY(failed("mkdir", dirOf(link), ec));
    if (FAILED(hr = pf->Save(base::Wide(link).c_str(), TRUE)))
      return base::Errorf("shell link save: %#x", uint32_t(hr));
    return {};
  }();
  // Both interfaces must be released before CoUninitialize, which may unload the code behind them.
  if (pf) pf->Release();
  if (sl) sl->Release();
  if (mine) CoUninitialize();
  return err;
}

base::Error stopClient(bool forUninstall) {
  auto ps = windowsProcesses();
  auto running = runningExe();
  // If the path of the running executable can't be found, the installed one takes its place.
  return stopClient(*ps, forUninstall, installedExe(), running ? *running : installedExe());
}

std::unique_ptr<Processes> windowsProcesses() { return std::make_unique<winProcesses>(); }
std::unique_ptr<Machine> windowsMachine(host::Registry& reg) { return std::make_unique<winMachine>(reg); }

bool autostart() { return autostart(*host::systemRegistry()); }
base::Error setAutostart(bool on) {
  auto exe = runningExe();
  // Only turning on needs the path; turning off goes ahead with an empty one, which setAutostart
  // does not use in that case.
  if (on && !exe) return exe.error();
  return setAutostart(*host::systemRegistry(), on, exe ? *exe : "");
}
base::Error setAutostartTo(const std::string& exe) { return setAutostartTo(*host::systemRegistry(), exe); }

}  // namespace klq::setup
