// One computer's simulated volume, for tests that run several clients in one process.
//
// The provider hands every platform callback to the disk connected last in the process, which is
// right for the one client a process runs. With two computers in a test, the callbacks of each
// volume must reach the disk connected to that volume: this facade forwards every call to its Sim
// and connects with a callback table of its own that routes by connection. It also notes when the
// folder watcher has taken in a batch of notifications, so that a test can wait until a change it
// made has reached the engine.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "provider/disk.h"
#include "winsys/sim/sim.h"

namespace klq::testing {

using namespace winsys;

class routedSys final : public Sys {
 public:
  explicit routedSys(std::shared_ptr<Sim> sim) : sim_(std::move(sim)) {}
  Sim& sim() { return *sim_; }

  // A mark to wait from: take it before changing the volume.
  uint64_t mark() {
    std::lock_guard l(mu_);
    return seq_;
  }
  // Waits until the watcher has handed the engine a batch of notifications, read after `from`,
  // that names `path` ("/"-separated, relative to the watched folder): it reads again only once
  // it has handed a batch over. False after `limit`.
  bool watched(uint64_t from, const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const std::string key = base::FoldKey(path);
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      auto it = handed_.find(key);
      return it != handed_.end() && it->second > from;
    });
  }

  // --- kernel32 ---
  DWORD GetLastError() override { return sim_->GetLastError(); }
  DWORD GetCurrentProcessId() override { return sim_->GetCurrentProcessId(); }
  HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, void* security, DWORD disposition,
                     DWORD flagsAndAttributes, HANDLE templateFile) override {
    return sim_->CreateFileW(name, access, share, security, disposition, flagsAndAttributes, templateFile);
  }
  BOOL CloseHandle(HANDLE h) override { return sim_->CloseHandle(h); }
  BOOL ReadFile(HANDLE h, void* buf, DWORD len, DWORD* read, OVERLAPPED* ov) override {
    return sim_->ReadFile(h, buf, len, read, ov);
  }
  BOOL WriteFile(HANDLE h, const void* buf, DWORD len, DWORD* written, OVERLAPPED* ov) override {
    return sim_->WriteFile(h, buf, len, written, ov);
  }
  BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) override {
    return sim_->GetFileInformationByHandle(h, info);
  }
  DWORD GetFinalPathNameByHandleW(HANDLE h, WCHAR* buf, DWORD len, DWORD flags) override {
    return sim_->GetFinalPathNameByHandleW(h, buf, len, flags);
  }
  DWORD GetFileAttributesW(LPCWSTR name) override { return sim_->GetFileAttributesW(name); }
  BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) override {
    return sim_->SetFileAttributesW(name, attributes);
  }
  BOOL CreateDirectoryW(LPCWSTR name, void* security) override { return sim_->CreateDirectoryW(name, security); }
  BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) override { return sim_->MoveFileExW(from, to, flags); }
  BOOL DeleteFileW(LPCWSTR name) override { return sim_->DeleteFileW(name); }
  BOOL RemoveDirectoryW(LPCWSTR name) override { return sim_->RemoveDirectoryW(name); }
  HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) override {
    return sim_->FindFirstFileW(pattern, data);
  }
  BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) override { return sim_->FindNextFileW(find, data); }
  BOOL FindClose(HANDLE find) override { return sim_->FindClose(find); }
  BOOL ReadDirectoryChangesW(HANDLE dir, void* buf, DWORD len, BOOL subtree, DWORD filter, DWORD* returned,
                             OVERLAPPED* ov, void* completion) override {
    {
      // Entering again: the batch read before was handed over.
      std::lock_guard l(mu_);
      for (auto& [name, seq] : read_) handed_[name] = seq;
      read_.clear();
      cv_.notify_all();
    }
    BOOL ok = sim_->ReadDirectoryChangesW(dir, buf, len, subtree, filter, returned, ov, completion);
    if (ok && returned && *returned > 0) {
      std::lock_guard l(mu_);
      ++seq_;
      const char* base = static_cast<const char*>(buf);
      for (size_t at = 0; at + 12 <= *returned;) {
        FILE_NOTIFY_INFORMATION fni;
        std::memcpy(&fni, base + at, 12);
        std::u16string name(std::min<size_t>(fni.FileNameLength, *returned - at - 12) / 2, u'\0');
        std::memcpy(name.data(), base + at + 12, name.size() * 2);
        std::string path = base::ToUtf8(name);
        std::replace(path.begin(), path.end(), '\\', '/');
        read_[base::FoldKey(path)] = seq_;
        if (fni.NextEntryOffset == 0) break;
        at += fni.NextEntryOffset;
      }
    }
    return ok;
  }

  // --- cldapi ---
  base::Error Missing(std::string_view function) override { return sim_->Missing(function); }
  HRESULT CfRegisterSyncRoot(LPCWSTR root, const CF_SYNC_REGISTRATION* reg, const CF_SYNC_POLICIES* policies,
                             CF_REGISTER_FLAGS flags) override {
    return sim_->CfRegisterSyncRoot(root, reg, policies, flags);
  }
  HRESULT CfUnregisterSyncRoot(LPCWSTR root) override { return sim_->CfUnregisterSyncRoot(root); }
  HRESULT CfConnectSyncRoot(LPCWSTR root, const CF_CALLBACK_REGISTRATION*, const void*, CF_CONNECT_FLAGS flags,
                            CF_CONNECTION_KEY* key) override {
    // The provider makes itself the current disk just before it connects.
    std::shared_ptr<provider::disk> d = provider::current();
    static const CF_CALLBACK_REGISTRATION table[] = {
        {CF_CALLBACK_TYPE_FETCH_DATA, [](auto i, auto p) { route(i, [&](auto& d) { d.onFetchData(*i, *p); }); }},
        {CF_CALLBACK_TYPE_CANCEL_FETCH_DATA,
         [](auto i, auto p) { route(i, [&](auto& d) { d.onCancelFetchData(*i, *p); }); }},
        {CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS,
         [](auto i, auto p) { route(i, [&](auto& d) { d.onFetchPlaces(*i, *p); }); }},
        {CF_CALLBACK_TYPE_NOTIFY_DELETE, [](auto i, auto p) { route(i, [&](auto& d) { d.onDelete(*i, *p); }); }},
        {CF_CALLBACK_TYPE_NOTIFY_RENAME, [](auto i, auto p) { route(i, [&](auto& d) { d.onRename(*i, *p); }); }},
        {CF_CALLBACK_TYPE_NONE, nullptr},
    };
    if (!d || !base::EqualFold(d->root(), base::ToUtf8(reinterpret_cast<const char16_t*>(root)))) d = nullptr;
    {
      std::lock_guard l(mu_);
      connecting_ = d;  // callbacks that come before the key is known
    }
    HRESULT hr = sim_->CfConnectSyncRoot(root, table, this, flags, key);
    std::lock_guard l(mu_);
    if (hr >= 0 && d) disks_[*key] = d;
    connecting_.reset();
    return hr;
  }
  HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY key) override { return sim_->CfDisconnectSyncRoot(key); }
  HRESULT CfExecute(const CF_OPERATION_INFO* op, CF_OPERATION_PARAMETERS* params) override {
    return sim_->CfExecute(op, params);
  }
  HRESULT CfReportProviderProgress(CF_CONNECTION_KEY key, CF_TRANSFER_KEY transfer, LARGE_INTEGER total,
                                   LARGE_INTEGER completed) override {
    return sim_->CfReportProviderProgress(key, transfer, total, completed);
  }
  HRESULT CfCreatePlaceholders(LPCWSTR base, CF_PLACEHOLDER_CREATE_INFO* infos, DWORD count, CF_CREATE_FLAGS flags,
                               DWORD* processed) override {
    return sim_->CfCreatePlaceholders(base, infos, count, flags, processed);
  }
  HRESULT CfUpdatePlaceholder(HANDLE h, const CF_FS_METADATA* meta, const void* identity, DWORD identityLen,
                              const CF_FILE_RANGE* ranges, DWORD rangeCount, CF_UPDATE_FLAGS flags, USN* usn,
                              OVERLAPPED* ov) override {
    return sim_->CfUpdatePlaceholder(h, meta, identity, identityLen, ranges, rangeCount, flags, usn, ov);
  }
  HRESULT CfGetPlaceholderInfo(HANDLE h, CF_PLACEHOLDER_INFO_CLASS cls, void* buf, DWORD len,
                               DWORD* returned) override {
    return sim_->CfGetPlaceholderInfo(h, cls, buf, len, returned);
  }
  HRESULT CfSetPinState(HANDLE h, CF_PIN_STATE state, CF_SET_PIN_FLAGS flags, OVERLAPPED* ov) override {
    return sim_->CfSetPinState(h, state, flags, ov);
  }
  HRESULT CfSetInSyncState(HANDLE h, CF_IN_SYNC_STATE state, CF_SET_IN_SYNC_FLAGS flags, USN* usn) override {
    return sim_->CfSetInSyncState(h, state, flags, usn);
  }
  HRESULT CfHydratePlaceholder(HANDLE h, LARGE_INTEGER start, LARGE_INTEGER length, CF_HYDRATE_FLAGS flags,
                               OVERLAPPED* ov) override {
    return sim_->CfHydratePlaceholder(h, start, length, flags, ov);
  }
  HRESULT CfConvertToPlaceholder(HANDLE h, const void* identity, DWORD identityLen, CF_CONVERT_FLAGS flags, USN* usn,
                                 OVERLAPPED* ov) override {
    return sim_->CfConvertToPlaceholder(h, identity, identityLen, flags, usn, ov);
  }
  HRESULT CfRevertPlaceholder(HANDLE h, CF_REVERT_FLAGS flags, OVERLAPPED* ov) override {
    return sim_->CfRevertPlaceholder(h, flags, ov);
  }

 private:
  template <class F>
  static void route(const CF_CALLBACK_INFO* i, F&& f) {
    auto* self = static_cast<routedSys*>(i->CallbackContext);
    std::shared_ptr<provider::disk> d;
    {
      std::lock_guard l(self->mu_);
      auto it = self->disks_.find(i->ConnectionKey);
      d = it != self->disks_.end() ? it->second.lock() : self->connecting_.lock();
    }
    if (d) f(*d);
  }

  std::shared_ptr<Sim> sim_;
  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  std::map<CF_CONNECTION_KEY, std::weak_ptr<provider::disk>> disks_;
  std::weak_ptr<provider::disk> connecting_;
  uint64_t seq_ = 0;                        // batches read
  std::map<std::string, uint64_t> read_;    // names in the batch read last, not yet handed over
  std::map<std::string, uint64_t> handed_;  // name -> the last batch naming it that was handed over
};

}  // namespace klq::testing
