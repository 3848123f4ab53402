// The rules of a Cloud Files volume that the simulator and the test stand-in of cldapi.dll both
// follow, kept in one place so that the two models of the platform cannot drift apart. Each rule
// that a caller can break gives the text that says which one.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "winsys/sys.h"

namespace klq::winsys::rules {

inline constexpr int64_t kAlign = 4096;
inline constexpr int64_t kMaxRequired = 0x7FFFFFFF;
inline constexpr DWORD kMaxIdentity = 4096;
inline constexpr NTSTATUS kAborted = NTSTATUS(0xC0000120);  // STATUS_CANCELLED
inline constexpr NTSTATUS kNotRunning = NTSTATUS(0xC000CF01);
inline constexpr NTSTATUS kTimeout = NTSTATUS(0xC000CF1F);

// The Win32 error a program sees for a Cloud Files status; any other failure shows as 389.
inline DWORD Win32Of(NTSTATUS status) {
  auto u = uint32_t(status);
  if (u == uint32_t(kAborted)) return ERROR_OPERATION_ABORTED;
  static const std::map<uint32_t, DWORD> table = {
      {0x00, 358}, {0x01, 362}, {0x02, 363}, {0x03, 364}, {0x07, 376}, {0x08, 377}, {0x09, 378}, {0x0A, 379},
      {0x0B, 380}, {0x0C, 381}, {0x0D, 382}, {0x0E, 383}, {0x0F, 386}, {0x10, 387}, {0x11, 388}, {0x12, 389},
      {0x13, 390}, {0x14, 391}, {0x15, 392}, {0x16, 393}, {0x17, 394}, {0x18, 395}, {0x19, 396}, {0x1A, 397},
      {0x1B, 398}, {0x1D, 404}, {0x1E, 405}, {0x1F, 426}, {0x20, 434}};
  if ((u & 0xFFFFFF00u) == 0xC000CF00u)
    if (auto it = table.find(u & 0xFF); it != table.end()) return it->second;
  return ERROR_CLOUD_FILE_UNSUCCESSFUL;
}

// Rights a handle needs: the platform accepts WRITE_DAC in place of data access.
inline bool MayWrite(DWORD access) { return access & (FILE_WRITE_DATA | WRITE_DAC | GENERIC_WRITE); }
inline bool MayRead(DWORD access) { return access & (FILE_READ_DATA | WRITE_DAC | GENERIC_READ); }

// The exact ParamSize of an answer of this type, 0 for a type that is not an answer.
inline ULONG ParamSizeOf(CF_OPERATION_TYPE type) {
  switch (type) {
    case CF_OPERATION_TYPE_TRANSFER_DATA: return kTransferDataParamSize;
    case CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS: return kTransferPlaceholdersParamSize;
    case CF_OPERATION_TYPE_ACK_DELETE:
    case CF_OPERATION_TYPE_ACK_RENAME: return kAckParamSize;
    default: return 0;
  }
}

// Why a successful TRANSFER_DATA into a file of `size` bytes is refused, or null when it fits:
// pieces start at a multiple of 4,096 and are multiples of it, except a last one that ends at the
// file's end, and none goes past the end.
inline const char* TransferBreaks(int64_t offset, int64_t length, int64_t size, DWORD flags, const void* buffer) {
  if (flags != 0) return "TRANSFER_DATA takes no flags";
  if (!buffer) return "TRANSFER_DATA needs a buffer";
  if (length <= 0) return "a transfer has a length";
  if (offset < 0 || offset % kAlign) return "a transfer starts at a multiple of 4096 bytes";
  if (offset + length > size) return "a transfer ends at the file's end or before it";
  if (length % kAlign && offset + length < size) return "a transfer is a multiple of 4096 bytes unless it ends the file";
  return nullptr;
}

// Why a placeholder entry cannot be created, or null.
inline const char* EntryBreaks(const CF_PLACEHOLDER_CREATE_INFO& e) {
  if (!e.RelativeFileName) return "a placeholder has a name";
  std::u16string_view name(e.RelativeFileName);
  if (name.empty() || name == u"." || name == u".." || name.find_first_of(u"\\/:*?\"<>|") != name.npos)
    return "a placeholder's name is one name";
  if (e.FileIdentityLength > kMaxIdentity) return "a file identity is at most 4096 bytes";
  if (e.FileIdentityLength && !e.FileIdentity) return "a file identity's length comes with its bytes";
  bool dir = e.FsMetadata.BasicInfo.FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  if (!dir && e.FileIdentityLength == 0) return "a placeholder file has an identity";
  return nullptr;
}

// The pin state a placeholder takes for INHERIT below a parent with `parent`.
inline CF_PIN_STATE Inherited(CF_PIN_STATE parent) {
  return parent == CF_PIN_STATE_EXCLUDED ? CF_PIN_STATE_UNSPECIFIED : parent;
}

// The attributes a placeholder shows beside the user's own (read-only, hidden, system, archive).
inline DWORD PlaceholderAttributes(bool dir, bool partial, bool hydrated, int64_t onDisk, CF_PIN_STATE pin) {
  DWORD a = FILE_ATTRIBUTE_REPARSE_POINT;
  if (dir && partial) a |= FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
  if (!dir && !hydrated) {
    a |= FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS | FILE_ATTRIBUTE_SPARSE_FILE;
    if (onDisk == 0) a |= FILE_ATTRIBUTE_OFFLINE;
  }
  if (pin == CF_PIN_STATE_PINNED || pin == CF_PIN_STATE_EXCLUDED) a |= FILE_ATTRIBUTE_PINNED;
  if (pin == CF_PIN_STATE_UNPINNED || pin == CF_PIN_STATE_EXCLUDED) a |= FILE_ATTRIBUTE_UNPINNED;
  return a;
}

// A sync root's connection: the provider's callback table and how it connected (conn 0: none).
struct Connection {
  CF_CONNECTION_KEY conn = 0;
  std::vector<CF_CALLBACK_REGISTRATION> table;
  CF_CONNECT_FLAGS connectFlags = 0;
  const void* context = nullptr;
  // The provider's function for the callback, or null when it is not connected or has none.
  CF_CALLBACK callbackFor(CF_CALLBACK_TYPE type) const {
    if (!conn) return nullptr;
    for (auto& e : table)
      if (e.Type == type) return e.Callback;
    return nullptr;
  }
};

// A request of the platform's, waiting for the provider's answer until its deadline.
struct Request {
  CF_CALLBACK_TYPE type = 0;
  CF_REQUEST_KEY key = 0;
  CF_TRANSFER_KEY transfer = 0;
  CF_CONNECTION_KEY conn = 0;
  int64_t off = 0, len = 0;  // FETCH_DATA's required range
  bool done = false;
  NTSTATUS status = 0;
  std::chrono::steady_clock::time_point deadline;
};

// What CfGetPlaceholderInfo tells of a placeholder.
struct PlaceholderState {
  CF_PIN_STATE pin = CF_PIN_STATE_UNSPECIFIED;
  bool inSync = false;
  int64_t fileId = 0, rootId = 0;
  int64_t onDisk = 0, modified = 0;
  std::string_view identity;
};

// The BASIC or STANDARD record into the caller's buffer; the identity as far as it fits
// (ERROR_MORE_DATA when it does not).
inline HRESULT PlaceholderInfo(CF_PLACEHOLDER_INFO_CLASS cls, const PlaceholderState& p, void* buf, DWORD len,
                               DWORD* returned) {
  size_t fixed;
  std::string head;
  const CF_IN_SYNC_STATE sync = p.inSync ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC;
  if (cls == CF_PLACEHOLDER_INFO_BASIC) {
    CF_PLACEHOLDER_BASIC_INFO b{};
    b.PinState = p.pin;
    b.InSyncState = sync;
    b.FileId = p.fileId;
    b.SyncRootFileId = p.rootId;
    b.FileIdentityLength = ULONG(p.identity.size());
    fixed = offsetof(CF_PLACEHOLDER_BASIC_INFO, FileIdentity);
    head.assign(reinterpret_cast<const char*>(&b), fixed);
  } else if (cls == CF_PLACEHOLDER_INFO_STANDARD) {
    CF_PLACEHOLDER_STANDARD_INFO b{};
    b.OnDiskDataSize = p.onDisk;
    b.ValidatedDataSize = p.inSync ? p.onDisk : 0;
    b.ModifiedDataSize = p.modified;
    b.PinState = p.pin;
    b.InSyncState = sync;
    b.FileId = p.fileId;
    b.SyncRootFileId = p.rootId;
    b.FileIdentityLength = ULONG(p.identity.size());
    fixed = offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity);
    head.assign(reinterpret_cast<const char*>(&b), fixed);
  } else {
    return E_INVALIDARG;
  }
  if (!buf || len < fixed) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buf, head.data(), fixed);
  size_t n = std::min(size_t(len) - fixed, p.identity.size());
  std::memcpy(static_cast<char*>(buf) + fixed, p.identity.data(), n);
  if (returned) *returned = DWORD(fixed + n);
  return n < p.identity.size() ? HRESULT_FROM_WIN32(ERROR_MORE_DATA) : S_OK;
}

// The FETCH_DATA of the FULL policy for a file of `size` bytes: the first missing range [a, b) is
// required (at most 0x7FFFFFFF bytes of it), the rest of the file is the optional hint. Sets the
// request's range.
inline CF_CALLBACK_PARAMETERS FetchFull(Request& q, int64_t a, int64_t b, int64_t size, bool explicitly) {
  q.off = a;
  q.len = std::min(b - a, kMaxRequired);
  CF_CALLBACK_PARAMETERS c{};
  c.ParamSize = 60;
  c.FetchData.Flags = explicitly ? CF_CALLBACK_FETCH_DATA_FLAG_EXPLICIT_HYDRATION : 0;
  c.FetchData.RequiredFileOffset = a;
  c.FetchData.RequiredLength = q.len;
  c.FetchData.OptionalFileOffset = a;
  c.FetchData.OptionalLength = size - a;
  return c;
}

// The parameters of the CANCEL_FETCH_DATA that gives a timed-out fetch up.
inline CF_CALLBACK_PARAMETERS TimedOut(const Request& q) {
  CF_CALLBACK_PARAMETERS c{};
  c.ParamSize = 24;
  c.Cancel.Flags = CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT;
  c.Cancel.FetchData.FileOffset = q.off;
  c.Cancel.FetchData.Length = q.len;
  return c;
}

// The ranges of a file's content that are here, sorted and disjoint.
struct Ranges {
  std::vector<std::pair<int64_t, int64_t>> r;
  void add(int64_t a, int64_t b) {
    if (a >= b) return;
    std::vector<std::pair<int64_t, int64_t>> out;
    for (auto [x, y] : r) {
      if (y < a || x > b) {
        out.push_back({x, y});
      } else {
        a = std::min(a, x);
        b = std::max(b, y);
      }
    }
    out.push_back({a, b});
    std::sort(out.begin(), out.end());
    r = std::move(out);
  }
  bool covers(int64_t a, int64_t b) const {
    if (a >= b) return true;
    for (auto [x, y] : r)
      if (x <= a && b <= y) return true;
    return false;
  }
  int64_t bytes() const {
    int64_t n = 0;
    for (auto [x, y] : r) n += y - x;
    return n;
  }
  void clip(int64_t size) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (auto [x, y] : r)
      if (x < size) out.push_back({x, std::min(y, size)});
    r = std::move(out);
  }
  // The first range at or after from that is not here, up to size.
  std::pair<int64_t, int64_t> missing(int64_t from, int64_t size) const {
    int64_t a = from;
    for (auto [x, y] : r) {
      if (y <= a) continue;
      if (x > a) return {a, std::min(x, size)};
      a = y;
    }
    return {std::min(a, size), size};
  }
};

}  // namespace klq::winsys::rules
