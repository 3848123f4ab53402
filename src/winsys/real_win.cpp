// winsys::Real. Our declarations come first: <windows.h> defines macros with the same names.
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "winsys/error.h"
#include "winsys/real.h"
#include "winsys/sys.h"

#include <windows.h>

namespace klq::winsys {

// Our records are the platform's: same sizes and the same places for the members we pass.
static_assert(sizeof(::OVERLAPPED) == sizeof(OVERLAPPED) && offsetof(::OVERLAPPED, hEvent) == offsetof(OVERLAPPED, hEvent));
static_assert(sizeof(::BY_HANDLE_FILE_INFORMATION) == sizeof(BY_HANDLE_FILE_INFORMATION));
static_assert(offsetof(::BY_HANDLE_FILE_INFORMATION, nFileIndexLow) == offsetof(BY_HANDLE_FILE_INFORMATION, nFileIndexLow));
static_assert(sizeof(::WIN32_FIND_DATAW) == sizeof(WIN32_FIND_DATAW));
static_assert(offsetof(::WIN32_FIND_DATAW, cFileName) == offsetof(WIN32_FIND_DATAW, cFileName));
static_assert(offsetof(::FILE_NOTIFY_INFORMATION, FileName) == offsetof(FILE_NOTIFY_INFORMATION, FileName));
static_assert(sizeof(::FILE_BASIC_INFO) == sizeof(FILE_BASIC_INFO));
static_assert(sizeof(::GUID) == sizeof(GUID));
static_assert(sizeof(wchar_t) == sizeof(WCHAR));

namespace {

std::atomic<uint64_t> cfCalls{0};

const wchar_t* w(LPCWSTR s) { return reinterpret_cast<const wchar_t*>(s); }

// cldapi.dll, loaded once and only from the system folder.
class Library {
 public:
  base::Result<FARPROC> find(const char* name) {
    std::call_once(once_, [&] {
      mod_ = ::LoadLibraryExW(L"cldapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (!mod_) err_ = ::GetLastError();
    });
    if (!mod_) return base::Fail(base::Make<LookupError>("cldapi.dll", name, uint32_t(err_)));
    std::lock_guard l(mu_);
    if (auto it = procs_.find(name); it != procs_.end()) return it->second;
    FARPROC p = ::GetProcAddress(mod_, name);
    if (!p) return base::Fail(base::Make<LookupError>("cldapi.dll", name, uint32_t(::GetLastError())));
    procs_[name] = p;
    return p;
  }

 private:
  std::once_flag once_;
  HMODULE mod_ = nullptr;
  ::DWORD err_ = 0;
  std::mutex mu_;
  std::map<std::string, FARPROC> procs_;
};

Library& cldapi() {
  static Library l;
  return l;
}

// Calls a Cloud Files function by name; a missing one is not called and gives its lookup code.
template <class Fn, class... Args>
HRESULT cf(const char* name, Args... args) {
  auto p = cldapi().find(name);
  if (!p) {
    uint32_t code = CodeOf(p.error());
    ::SetLastError(code);
    return HRESULT_FROM_WIN32(code ? code : ERROR_PROC_NOT_FOUND);
  }
  cfCalls++;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(*p))(args...);
}

class Real final : public Sys {
 public:
  DWORD GetLastError() override { return ::GetLastError(); }
  DWORD GetCurrentProcessId() override { return ::GetCurrentProcessId(); }
  HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, void* security, DWORD disposition, DWORD flags,
                     HANDLE templ) override {
    return ::CreateFileW(w(name), access, share, static_cast<LPSECURITY_ATTRIBUTES>(security), disposition, flags,
                         templ);
  }
  BOOL CloseHandle(HANDLE h) override { return ::CloseHandle(h); }
  BOOL ReadFile(HANDLE h, void* buf, DWORD len, DWORD* read, OVERLAPPED* ov) override {
    ::DWORD n = 0;
    BOOL ok = ::ReadFile(h, buf, len, &n, reinterpret_cast<::OVERLAPPED*>(ov));
    if (read) *read = n;
    return ok;
  }
  BOOL WriteFile(HANDLE h, const void* buf, DWORD len, DWORD* written, OVERLAPPED* ov) override {
    ::DWORD n = 0;
    BOOL ok = ::WriteFile(h, buf, len, &n, reinterpret_cast<::OVERLAPPED*>(ov));
    if (written) *written = n;
    return ok;
  }
  BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) override {
    return ::GetFileInformationByHandle(h, reinterpret_cast<::BY_HANDLE_FILE_INFORMATION*>(info));
  }
  DWORD GetFinalPathNameByHandleW(HANDLE h, WCHAR* buf, DWORD len, DWORD flags) override {
    return ::GetFinalPathNameByHandleW(h, reinterpret_cast<wchar_t*>(buf), len, flags);
  }
  DWORD GetFileAttributesW(LPCWSTR name) override { return ::GetFileAttributesW(w(name)); }
  BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) override { return ::SetFileAttributesW(w(name), attributes); }
  BOOL CreateDirectoryW(LPCWSTR name, void* security) override {
    return ::CreateDirectoryW(w(name), static_cast<LPSECURITY_ATTRIBUTES>(security));
  }
  BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) override { return ::MoveFileExW(w(from), w(to), flags); }
  BOOL DeleteFileW(LPCWSTR name) override { return ::DeleteFileW(w(name)); }
  BOOL RemoveDirectoryW(LPCWSTR name) override { return ::RemoveDirectoryW(w(name)); }
  HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) override {
    return ::FindFirstFileW(w(pattern), reinterpret_cast<::WIN32_FIND_DATAW*>(data));
  }
  BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) override {
    return ::FindNextFileW(find, reinterpret_cast<::WIN32_FIND_DATAW*>(data));
  }
  BOOL FindClose(HANDLE find) override { return ::FindClose(find); }
  BOOL ReadDirectoryChangesW(HANDLE dir, void* buf, DWORD len, BOOL subtree, DWORD filter, DWORD* returned,
                             OVERLAPPED* ov, void* completion) override {
    ::DWORD n = 0;
    BOOL ok = ::ReadDirectoryChangesW(dir, buf, len, subtree, filter, &n, reinterpret_cast<::OVERLAPPED*>(ov),
                                      reinterpret_cast<LPOVERLAPPED_COMPLETION_ROUTINE>(completion));
    if (returned) *returned = n;
    return ok;
  }

  base::Error Missing(std::string_view function) override {
    auto p = cldapi().find(std::string(function).c_str());
    return p ? base::Error{} : p.error();
  }
  HRESULT CfRegisterSyncRoot(LPCWSTR root, const CF_SYNC_REGISTRATION* reg, const CF_SYNC_POLICIES* pol,
                             CF_REGISTER_FLAGS flags) override {
    using Fn = HRESULT(WINAPI*)(LPCWSTR, const CF_SYNC_REGISTRATION*, const CF_SYNC_POLICIES*, CF_REGISTER_FLAGS);
    return cf<Fn>("CfRegisterSyncRoot", root, reg, pol, flags);
  }
  HRESULT CfUnregisterSyncRoot(LPCWSTR root) override {
    using Fn = HRESULT(WINAPI*)(LPCWSTR);
    return cf<Fn>("CfUnregisterSyncRoot", root);
  }
  HRESULT CfConnectSyncRoot(LPCWSTR root, const CF_CALLBACK_REGISTRATION* table, const void* context,
                            CF_CONNECT_FLAGS flags, CF_CONNECTION_KEY* key) override {
    using Fn = HRESULT(WINAPI*)(LPCWSTR, const CF_CALLBACK_REGISTRATION*, const void*, CF_CONNECT_FLAGS,
                                CF_CONNECTION_KEY*);
    return cf<Fn>("CfConnectSyncRoot", root, table, context, flags, key);
  }
  HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY key) override {
    using Fn = HRESULT(WINAPI*)(CF_CONNECTION_KEY);
    return cf<Fn>("CfDisconnectSyncRoot", key);
  }
  HRESULT CfExecute(const CF_OPERATION_INFO* op, CF_OPERATION_PARAMETERS* params) override {
    using Fn = HRESULT(WINAPI*)(const CF_OPERATION_INFO*, CF_OPERATION_PARAMETERS*);
    return cf<Fn>("CfExecute", op, params);
  }
  HRESULT CfReportProviderProgress(CF_CONNECTION_KEY key, CF_TRANSFER_KEY transfer, LARGE_INTEGER total,
                                   LARGE_INTEGER completed) override {
    using Fn = HRESULT(WINAPI*)(CF_CONNECTION_KEY, CF_TRANSFER_KEY, LARGE_INTEGER, LARGE_INTEGER);
    return cf<Fn>("CfReportProviderProgress", key, transfer, total, completed);
  }
  HRESULT CfCreatePlaceholders(LPCWSTR base, CF_PLACEHOLDER_CREATE_INFO* infos, DWORD count, CF_CREATE_FLAGS flags,
                               DWORD* processed) override {
    using Fn = HRESULT(WINAPI*)(LPCWSTR, CF_PLACEHOLDER_CREATE_INFO*, DWORD, CF_CREATE_FLAGS, DWORD*);
    return cf<Fn>("CfCreatePlaceholders", base, infos, count, flags, processed);
  }
  HRESULT CfUpdatePlaceholder(HANDLE h, const CF_FS_METADATA* meta, const void* identity, DWORD identityLen,
                              const CF_FILE_RANGE* ranges, DWORD rangeCount, CF_UPDATE_FLAGS flags, USN* usn,
                              OVERLAPPED* ov) override {
    using Fn = HRESULT(WINAPI*)(HANDLE, const CF_FS_METADATA*, const void*, DWORD, const CF_FILE_RANGE*, DWORD,
                                CF_UPDATE_FLAGS, USN*, OVERLAPPED*);
    return cf<Fn>("CfUpdatePlaceholder", h, meta, identity, identityLen, ranges, rangeCount, flags, usn, ov);
  }
  HRESULT CfGetPlaceholderInfo(HANDLE h, CF_PLACEHOLDER_INFO_CLASS cls, void* buf, DWORD len,
                               DWORD* returned) override {
    using Fn = HRESULT(WINAPI*)(HANDLE, CF_PLACEHOLDER_INFO_CLASS, void*, DWORD, DWORD*);
    return cf<Fn>("CfGetPlaceholderInfo", h, cls, buf, len, returned);
  }
  HRESULT CfSetPinState(HANDLE h, CF_PIN_STATE state, CF_SET_PIN_FLAGS flags, OVERLAPPED* ov) override {
    using Fn = HRESULT(WINAPI*)(HANDLE, CF_PIN_STATE, CF_SET_PIN_FLAGS, OVERLAPPED*);
    return cf<Fn>("CfSetPinState", h, state, flags, ov);
  }
  HRESULT CfSetInSyncState(HANDLE h, CF_IN_SYNC_STATE state, CF_SET_IN_SYNC_FLAGS flags, USN* usn) override {
    using Fn = HRESULT(WINAPI*)(HANDLE, CF_IN_SYNC_STATE, CF_SET_IN_SYNC_FLAGS, USN*);
    return cf<Fn>("CfSetInSyncState", h, state, flags, usn);
  }
  HRESULT CfHydratePlaceholder(HANDLE h, LARGE_INTEGER start, LARGE_INTEGER length, CF_HYDRATE_FLAGS flags,
                               OVERLAPPED* ov) override {
    using Fn = HRESULT(WINAPI*)(HANDLE, LARGE_INTEGER, LARGE_INTEGER, CF_HYDRATE_FLAGS, OVERLAPPED*);
    return cf<Fn>("CfHydratePlaceholder", h, start, length, flags, ov);
  }
  HRESULT CfConvertToPlaceholder(HANDLE h, const void* identity, DWORD identityLen, CF_CONVERT_FLAGS flags, USN* usn,
                                 OVERLAPPED* ov) override {
    using Fn = HRESULT(WINAPI*)(HANDLE, const void*, DWORD, CF_CONVERT_FLAGS, USN*, OVERLAPPED*);
    return cf<Fn>("CfConvertToPlaceholder", h, identity, identityLen, flags, usn, ov);
  }
  HRESULT CfRevertPlaceholder(HANDLE h, CF_REVERT_FLAGS flags, OVERLAPPED* ov) override {
    using Fn = HRESULT(WINAPI*)(HANDLE, CF_REVERT_FLAGS, OVERLAPPED*);
    return cf<Fn>("CfRevertPlaceholder", h, flags, ov);
  }
};

}  // namespace

std::shared_ptr<Sys> NewReal() { return std::make_shared<Real>(); }

uint64_t RealCfCalls() { return cfCalls.load(); }

}  // namespace klq::winsys
