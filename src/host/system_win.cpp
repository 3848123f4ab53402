/*
 * Answers questions about Windows and its user through Win32 calls, and sets loader, DPI and mutex
 * state for the whole process. Names and values are converted between UTF-8 and UTF-16 around
 * those calls. Depending on the function, a failure becomes an error from lastError, a fallback
 * text, or is ignored.
 */
#include <windows.h>
#include <sddl.h>
#include <shlobj.h>

#include "base/text.h"
#include "base/wide.h"
#include "host/system.h"
#include "host/system_win.h"
#include "host/winerror.h"
#include "tr/tr.h"

namespace klq::host {

namespace {
std::string trim(std::string s) {
  const auto a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  // The early return guarantees a visible character, so the second search cannot fail. For " PC "
  // a is 1 and the last match 2, which gives 2 characters.
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}
}  // namespace

std::string getEnv(const std::string& name) {
  const std::wstring n = base::Wide(name);
  // This size counts the terminating null, while the second call returns the length without it: 7,
  // then 6 for a value of six characters. The final resize drops the null.
  DWORD size = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (size == 0) return "";
  std::wstring buf(size, L'\0');
  size = GetEnvironmentVariableW(n.c_str(), buf.data(), size);
  buf.resize(size);
  return base::Narrow(buf);
}

base::Result<std::string> homeDir() {
  std::string h = getEnv("USERPROFILE");
  if (h.empty()) return base::Fail(base::New("%userprofile% is not defined"));
  return h;
}

std::string systemName() {
  using getVersion = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  // RtlGetVersion is not subject to the manifest-dependent answers of GetVersionEx. Without it the
  // zeroed structure gives "Windows 10 (0)".
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll"))
    if (auto fn = reinterpret_cast<getVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion"))))
      fn(&v);
  return systemNameOf(v.dwBuildNumber);
}

std::string computerName() {
  wchar_t buf[256];
  DWORD n = std::size(buf);
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return tr::T("Компьютер");
  std::string name = base::Narrow(std::wstring_view(buf, n));
  // Trimming only detects a blank name; any other is returned untrimmed.
  if (trim(name).empty()) return tr::T("Компьютер");
  return name;
}

void systemFolderDllsOnly() {
  // Also takes the current folder out of the search of older calls that do not name flags.
  SetDllDirectoryW(L"");
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void dpiAware() {
  using setContext = BOOL(WINAPI*)(HANDLE);
  if (HMODULE user32 = GetModuleHandleW(L"user32.dll"))
    if (auto fn = reinterpret_cast<setContext>(
            reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext"))))
      fn(reinterpret_cast<HANDLE>(intptr_t(-4)));  // per monitor, version 2; failures change nothing
}

base::Result<std::string> userSID() {
  HANDLE token = reinterpret_cast<HANDLE>(intptr_t(-4));  // the pseudo handle of the process token
  DWORD size = 0;
  // This call is meant to fail: it only fills in the needed size.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return base::Fail(lastError());
  std::string buf(size, '\0');
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return base::Fail(lastError());
  // The SID lies inside buf, so buf must outlive the conversion below.
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text)) return base::Fail(lastError());
  std::string sid = base::Narrow(text);
  // ConvertSidToStringSidW allocates the text, and the caller frees it after copying.
  LocalFree(text);
  return sid;
}

void refreshExplorer() { SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr); }

base::Error cloudFiles() {
  // Stays loaded: the provider calls into it.
  if (!LoadLibraryExW(L"cldapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return lastError();
  return {};
}

// Asking has a side effect: on success the library stays loaded.
bool hasCloudFiles() { return !cloudFiles(); }

bool firstStart(std::string_view name) {
  // An existing mutex also yields a valid handle, so only the last error tells the two cases
  // apart.
  HANDLE m = CreateMutexW(nullptr, FALSE, base::Wide(name).c_str());
  // The handle is never closed: the mutex lives as long as the process. Other failures let the
  // start go on.
  return !(m && GetLastError() == ERROR_ALREADY_EXISTS);
}

}  // namespace klq::host
