// A simulated NTFS volume with the Cloud Files platform on it, for running the provider on any
// machine.
//
// What it models: names compared without letter case and kept as given; attributes, including
// those the platform shows for placeholders (a dehydrated file is RECALL_ON_DATA_ACCESS, OFFLINE,
// SPARSE and a reparse point); handles with access and share modes and sharing violations;
// placeholders with identity, in-sync state, pin state, the ranges of content present and the
// modified-data size; sync-root registration and one connection per root with its callback table;
// callbacks delivered on threads of the simulator and answered through CfExecute, with the
// 60-second request timeout that every valid answer resets; hydration under the FULL policy
// through FETCH_DATA (a read completes once the whole file is here) with the 4,096-byte alignment
// rule for transfers; folders populated on demand through FETCH_PLACEHOLDERS; approval of deletes
// and renames of placeholders; directory change notifications with a buffer that overflows.
//
// Every call of the facade is made by this process (kSelf); the methods below the facade play the
// user and other programs (kExplorer) and do not count as calls. Where the platform's
// documentation is silent the choices are those of the project's notes on the Cloud Files API.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "winsys/sys.h"

namespace klq::winsys {

class Sim final : public Sys {
 public:
  static constexpr DWORD kSelf = 4242;      // this process
  static constexpr DWORD kExplorer = 1234;  // the user, through Explorer and other programs

  Sim();
  ~Sim() override;
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // --- the facade ---
  DWORD GetLastError() override;
  DWORD GetCurrentProcessId() override;
  HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, void* security, DWORD disposition,
                     DWORD flagsAndAttributes, HANDLE templateFile) override;
  BOOL CloseHandle(HANDLE h) override;
  BOOL ReadFile(HANDLE h, void* buf, DWORD len, DWORD* read, OVERLAPPED* ov) override;
  BOOL WriteFile(HANDLE h, const void* buf, DWORD len, DWORD* written, OVERLAPPED* ov) override;
  BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) override;
  DWORD GetFinalPathNameByHandleW(HANDLE h, WCHAR* buf, DWORD len, DWORD flags) override;
  DWORD GetFileAttributesW(LPCWSTR name) override;
  BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) override;
  BOOL CreateDirectoryW(LPCWSTR name, void* security) override;
  BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) override;
  BOOL DeleteFileW(LPCWSTR name) override;
  BOOL RemoveDirectoryW(LPCWSTR name) override;
  HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) override;
  BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) override;
  BOOL FindClose(HANDLE find) override;
  BOOL ReadDirectoryChangesW(HANDLE dir, void* buf, DWORD len, BOOL subtree, DWORD filter, DWORD* returned,
                             OVERLAPPED* ov, void* completion) override;
  base::Error Missing(std::string_view function) override;
  HRESULT CfRegisterSyncRoot(LPCWSTR root, const CF_SYNC_REGISTRATION* reg, const CF_SYNC_POLICIES* policies,
                             CF_REGISTER_FLAGS flags) override;
  HRESULT CfUnregisterSyncRoot(LPCWSTR root) override;
  HRESULT CfConnectSyncRoot(LPCWSTR root, const CF_CALLBACK_REGISTRATION* table, const void* context,
                            CF_CONNECT_FLAGS flags, CF_CONNECTION_KEY* key) override;
  HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY key) override;
  HRESULT CfExecute(const CF_OPERATION_INFO* op, CF_OPERATION_PARAMETERS* params) override;
  HRESULT CfReportProviderProgress(CF_CONNECTION_KEY key, CF_TRANSFER_KEY transfer, LARGE_INTEGER total,
                                   LARGE_INTEGER completed) override;
  HRESULT CfCreatePlaceholders(LPCWSTR base, CF_PLACEHOLDER_CREATE_INFO* infos, DWORD count, CF_CREATE_FLAGS flags,
                               DWORD* processed) override;
  HRESULT CfUpdatePlaceholder(HANDLE h, const CF_FS_METADATA* meta, const void* identity, DWORD identityLen,
                              const CF_FILE_RANGE* ranges, DWORD rangeCount, CF_UPDATE_FLAGS flags, USN* usn,
                              OVERLAPPED* ov) override;
  HRESULT CfGetPlaceholderInfo(HANDLE h, CF_PLACEHOLDER_INFO_CLASS cls, void* buf, DWORD len,
                               DWORD* returned) override;
  HRESULT CfSetPinState(HANDLE h, CF_PIN_STATE state, CF_SET_PIN_FLAGS flags, OVERLAPPED* ov) override;
  HRESULT CfSetInSyncState(HANDLE h, CF_IN_SYNC_STATE state, CF_SET_IN_SYNC_FLAGS flags, USN* usn) override;
  HRESULT CfHydratePlaceholder(HANDLE h, LARGE_INTEGER start, LARGE_INTEGER length, CF_HYDRATE_FLAGS flags,
                               OVERLAPPED* ov) override;
  HRESULT CfConvertToPlaceholder(HANDLE h, const void* identity, DWORD identityLen, CF_CONVERT_FLAGS flags, USN* usn,
                                 OVERLAPPED* ov) override;
  HRESULT CfRevertPlaceholder(HANDLE h, CF_REVERT_FLAGS flags, OVERLAPPED* ov) override;

  // --- what a test sees of the volume (paths are absolute, UTF-8, "\" or "/" between names) ---
  struct Item {
    std::string name;  // as stored
    bool dir = false;
    DWORD attrs = 0;  // as GetFileAttributesW shows them
    bool placeholder = false;
    std::string identity;
    bool inSync = false;
    CF_PIN_STATE pin = CF_PIN_STATE_UNSPECIFIED;
    bool hydrated = false;  // all content here (always for plain files)
    bool partial = false;   // a folder whose listing is still asked of the provider
    int64_t size = 0;
    int64_t onDisk = 0;    // bytes of content here
    int64_t modified = 0;  // bytes written here since the placeholder was last in sync
    std::string data;      // the content here (holes read as zero bytes)
  };
  std::optional<Item> Look(std::string_view path);
  // The paths below a folder, relative to it and "/"-separated, in the volume's order.
  std::vector<std::string> Tree(std::string_view dir);

  // --- the user and other programs ---
  // Reads a range as a program does: a placeholder is hydrated first (the whole file).
  base::Result<std::string> Read(std::string_view path, int64_t offset = 0, int64_t length = -1);
  // Opens a folder in Explorer: its names, after the provider has listed it when it is on demand.
  base::Result<std::vector<std::string>> Browse(std::string_view path);
  // "Always keep on this device", "Free up space" and neither; folders pass the state to their items.
  base::Error Pin(std::string_view path);
  base::Error Unpin(std::string_view path);
  base::Error Unspecify(std::string_view path);
  // Writes a file's whole content, creating it when it is missing.
  base::Error Write(std::string_view path, std::string_view data);
  base::Error Mkdir(std::string_view path);
  // Renames or moves an item in Explorer, within the volume; placeholders ask the provider first.
  base::Error Rename(std::string_view from, std::string_view to);
  // Deletes an item (a folder with everything in it) in Explorer; placeholders ask the provider.
  base::Error Delete(std::string_view path);
  // Moves an item into the recycle bin (a rename out of the sync root).
  base::Error Recycle(std::string_view path);
  // A handle another program keeps open until the Held is destroyed.
  class Held {
   public:
    Held() = default;
    Held(Sim* s, HANDLE h) : s_(s), h_(h) {}
    Held(Held&& o) noexcept : s_(o.s_), h_(std::exchange(o.h_, nullptr)) {}
    Held& operator=(Held&& o) noexcept;
    ~Held();
    explicit operator bool() const { return h_ != nullptr; }

   private:
    Sim* s_ = nullptr;
    HANDLE h_ = nullptr;
  };
  base::Result<Held> Hold(std::string_view path, DWORD access = GENERIC_READ,
                          DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  // Waits until a program watches a folder: changes before its first read are not reported.
  bool WaitWatching(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The notifications buffered for every watcher are lost; their next read reports the overflow.
  void LoseNotifications();

  // --- the platform's requests, sent by hand ---
  // One FETCH_DATA for a placeholder, as the platform would send it; returns its transfer key at
  // once. The answers arrive in Answers().
  base::Result<CF_TRANSFER_KEY> RequestData(std::string_view path, int64_t requiredOffset, int64_t requiredLength,
                                            int64_t optionalOffset = 0, int64_t optionalLength = 0);
  // CANCEL_FETCH_DATA for a transfer key and range.
  base::Error CancelData(std::string_view path, CF_TRANSFER_KEY key, int64_t offset, int64_t length);
  // Every CfExecute the volume took, in order.
  struct Answer {
    CF_OPERATION_TYPE type = 0;
    CF_TRANSFER_KEY transfer = 0;
    CF_REQUEST_KEY request = 0;
    DWORD flags = 0;
    NTSTATUS status = 0;
    int64_t offset = 0, length = 0;  // TRANSFER_DATA
    DWORD count = 0;                 // TRANSFER_PLACEHOLDERS
    HRESULT result = 0;              // what CfExecute returned
  };
  std::vector<Answer> Answers();
  // Waits until done(answers) holds, or the time is up (false).
  bool WaitAnswers(const std::function<bool(const std::vector<Answer>&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Progress reports: (transfer key, completed) in order.
  std::vector<std::pair<CF_TRANSFER_KEY, int64_t>> Progress();

  // --- profiles that Windows reports differently from the path a program gives ---
  // A junction (or a short 8.3 name, which resolves the same way): paths through `path` lead to
  // `target`, an existing folder.
  void Link(std::string_view path, std::string_view target);
  // A second volume mounted in an existing folder: callbacks and final paths of the items below it
  // are given from that folder as the volume's root.
  void MountVolume(std::string_view folder);

  // --- faults and switches ---
  // The next `times` calls of the function, after `skip` calls that work, fail with the code: a
  // Win32 error code for kernel32 functions, an HRESULT for Cloud Files functions.
  void Fault(std::string function, uint32_t code, int times = 1, int skip = 0);
  // The Cloud Files function is not exported: Missing gives the lookup error.
  void Unexport(std::string function);
  // An overflow of the notification buffer is reported as a failure with ERROR_NOTIFY_ENUM_DIR
  // instead of a success with 0 bytes.
  void OverflowAsError(bool on);
  // The bytes that providers transfer are checked and counted as here, but not kept (they read
  // as zeros), as a disk that writes to nowhere: for measuring the provider alone.
  void DiscardContent(bool on);
  // How long the platform waits for the provider before it gives a request up.
  void RequestTimeout(std::chrono::milliseconds t);
  // The clock that timeout runs on (the system's by default); a test's clock lets a slow
  // transfer take simulated minutes.
  void UseClock(base::Clock& clock);
  // The requests the platform gave up on because the provider did not answer in time, and those
  // still waiting for an answer ("FETCH_DATA \Users\me\KL&Q\a.txt"). A provider answers every
  // request; a test that ends with either list not empty found a program left hanging.
  std::vector<std::string> Expired();
  std::vector<std::string> Pending();
  // Ends the simulation: blocking calls return ERROR_OPERATION_ABORTED, and the callback threads
  // are waited for.
  void Stop();

  // --- counters ---
  std::map<std::string, uint64_t> Calls();
  uint64_t Calls(std::string_view function);
  uint64_t TotalCalls();
  void ResetCalls();

 private:
  struct State;
  base::Error pinAs(std::string_view path, CF_PIN_STATE state);
  std::unique_ptr<State> s_;
};

}  // namespace klq::winsys
