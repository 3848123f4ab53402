// A stand-in for the platform's cldapi.dll, for tests under wine, which has none. It keeps a sync
// root's placeholders as real files on wine's disk (their size set, no content until hydrated) and
// their identity, in-sync and pin states beside them, keyed by file id so that they follow a
// rename. Callbacks run on threads of its own, through the table the provider registered, and are
// answered through CfExecute. It is strict where the platform is: a call that breaks one of the
// platform's rules fails as the platform fails it, and the rule is written to stderr and kept for
// the test (StandinBroken). What Windows and its users do (a program reads a placeholder, Explorer
// opens, deletes or renames an item, the user pins one) are the hooks declared in standin.h.
//
// Never part of the release: only the tests copy it into the system folder of their wine prefix.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "winsys/sim/rules.h"
#include "winsys/sys.h"

#include <windows.h>
#include <winternl.h>

namespace klq::winsys {
namespace {

using Clock = std::chrono::steady_clock;
using rules::Ranges;

constexpr DWORD kExplorerPid = 1234;  // the process that Explorer's requests name
const wchar_t kExplorerImage[] = L"C:\\Windows\\explorer.exe";

// The Cloud Files declarations used here carry text as char16_t, the Win32 calls as wchar_t. Both
// are 16-bit units on Windows, so these two only retype the pointer: nothing is copied, and the
// text must outlive its use.
const wchar_t* w(LPCWSTR s) { return reinterpret_cast<const wchar_t*>(s); }
LPCWSTR u(const wchar_t* s) { return reinterpret_cast<LPCWSTR>(s); }

std::string utf8(const std::wstring& s) {
  // This first call only measures: with no output buffer, WideCharToMultiByte returns the number
  // of bytes needed. The second call fills a string of just that size, so no terminator is counted
  // or written.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(std::max(n, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring lower(std::wstring s) {
  // Paths are folded like this before they are compared, since Windows names ignore case. The text
  // is changed in place in the by-value copy, so the caller's string keeps its spelling.
  if (!s.empty()) ::CharLowerBuffW(s.data(), ::DWORD(s.size()));
  return s;
}

// A file's identity on its volume: what stays when the file is renamed.
struct FileKey {
  uint64_t volume = 0, index = 0;
  auto operator<=>(const FileKey&) const = default;
  // Both numbers zero mean "no identity": keyOf and keyOfPath return such a key when the file
  // cannot be opened or asked. Callers test for it to tell a missing file from one that is there
  // but is no placeholder.
  explicit operator bool() const { return volume || index; }
};

// A full path without "\\?\" and without a trailing backslash.
std::wstring fullPath(const wchar_t* path) {
  std::wstring p = path;
  if (p.starts_with(L"\\\\?\\")) p.erase(0, 4);
  wchar_t buf[4096];
  ::DWORD n = ::GetFullPathNameW(p.c_str(), 4096, buf, nullptr);
  // GetFullPathNameW returns the length when the text fits and the size it would need when it does
  // not. On 0, or on 4096 and more, the text therefore stays as it was given. The loop after this
  // stops at three characters so that a drive's root such as "C:\" keeps its backslash.
  if (n && n < 4096) p.assign(buf, n);
  while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  for (auto& c : p)
    if (c == L'/') c = L'\\';
  return p;
}

// Asks the system for the handle's path as it is now, so a file renamed since it was opened gives
// its new path. The result has the same form as fullPath gives, and is empty on failure.
std::wstring pathOf(HANDLE h) {
  wchar_t buf[4096];
  ::DWORD n = ::GetFinalPathNameByHandleW(h, buf, 4096, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (!n || n >= 4096) return {};
  return fullPath(buf);
}

FileKey keyOf(HANDLE h) {
  ::BY_HANDLE_FILE_INFORMATION i{};
  if (!::GetFileInformationByHandle(h, &i)) return {};
  // The file index comes in two 32-bit halves: high 1 and low 2 make 0x100000002. The volume's
  // serial number goes with it because an index is unique only within its volume.
  return {i.dwVolumeSerialNumber, (uint64_t(i.nFileIndexHigh) << 32) | i.nFileIndexLow};
}

// A handle of the stand-in's own that reads nothing (attributes only), for a path's identity.
HANDLE peek(const std::wstring& path) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder. All three share modes are
  // given so that this short look does not stop another program from opening, writing or deleting
  // the item meanwhile.
  return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

FileKey keyOfPath(const std::wstring& path) {
  HANDLE h = peek(path);
  if (h == INVALID_HANDLE_VALUE) return {};
  FileKey k = keyOf(h);
  ::CloseHandle(h);
  return k;
}

// Returns the rights that were granted when the handle was opened, which the rules in target()
// judge. They belong to the handle and not to the file, so two handles of one file can give
// different answers. A failed query gives 0, no rights at all.
DWORD accessOf(HANDLE h) {
  PUBLIC_OBJECT_BASIC_INFORMATION info{};
  ::ULONG got = 0;
  if (::NtQueryObject(h, ObjectBasicInformation, &info, sizeof(info), &got) != 0) return 0;
  return DWORD(info.GrantedAccess);
}

bool isDir(const std::wstring& path) {
  ::DWORD a = ::GetFileAttributesW(path.c_str());
  // A path that does not exist gives false too, so callers that must tell "missing" from "a file"
  // need a check of their own.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The names in a folder, without "." and "..".
std::vector<std::wstring> children(const std::wstring& dir) {
  std::vector<std::wstring> out;
  ::WIN32_FIND_DATAW d;
  HANDLE f = ::FindFirstFileW((dir + L"\\*").c_str(), &d);
  if (f == INVALID_HANDLE_VALUE) return out;
  do {
    std::wstring n = d.cFileName;
    // Each entry is returned as a full path, so callers can pass it straight on to placeholderAt,
    // isDir or another call of children.
    if (n != L"." && n != L"..") out.push_back(dir + L"\\" + n);
  } while (::FindNextFileW(f, &d));
  ::FindClose(f);
  return out;
}

bool removeTree(const std::wstring& path) {
  if (!isDir(path)) return ::DeleteFileW(path.c_str());
  // The results for the children are not looked at: when one of them stays, RemoveDirectoryW fails
  // on the folder that still holds it, and that failure is the result for the whole tree.
  for (auto& c : children(path)) removeTree(c);
  return ::RemoveDirectoryW(path.c_str());
}

// What the stand-in keeps beside a placeholder's file.
struct Placeholder {
  bool dir = false;
  std::string identity;
  bool inSync = false;
  CF_PIN_STATE pin = CF_PIN_STATE_UNSPECIFIED;
  bool partial = false;  // a folder still listed on demand
  int64_t size = 0;
  // The byte ranges whose content is really on disk. The file always has its full size there, so
  // size alone does not tell content from a hole; this record does.
  Ranges have;
  // The file as the stand-in last left it: a write by anyone else moves these.
  int64_t seenSize = 0;
  ::FILETIME seenWrite{};
  bool hydrated() const { return dir || have.covers(0, size); }
};

// A registered folder. The base holds what a connection adds (its key, callback table, context and
// flags); a key of 0 means registered but not connected.
struct Root : rules::Connection {
  std::wstring path;  // full, as registered
  std::wstring folded;
  std::string identity;
  CF_SYNC_POLICIES policies{};
  CF_REGISTER_FLAGS flags = 0;
};

struct Request : rules::Request {
  FileKey file;
};

// A transfer key: the file it writes into, through a handle of the stand-in's own.
struct Transfer {
  FileKey file;
  std::wstring path;
  // Opened by hydrate and closed by finish, which every way out of a fetch goes through. Content
  // from CfExecute is written through it, whatever rights the reading program's own handle has.
  HANDLE writer = INVALID_HANDLE_VALUE;
  CF_CONNECTION_KEY conn = 0;
  // Several requests can share one transfer, when two readers want the same file or when a fetch
  // goes more than one round. CfExecute accepts content only from a request listed here.
  std::vector<CF_REQUEST_KEY> requests;
  // The file's times before its content came: hydration changes none of them.
  bool times = false;
  ::FILETIME created{}, accessed{}, written{};
};

// One callback on its way: the records and everything they point to.
struct Call {
  // The platform's records hold bare pointers into the strings kept here. A Call therefore stays
  // in one place on the heap from deliver, which sets those pointers, until the provider's
  // function has returned.
  CF_CALLBACK cb = nullptr;
  CF_CALLBACK_INFO info{};
  CF_CALLBACK_PARAMETERS params{};
  CF_PROCESS_INFO process{};
  std::wstring path, target, pattern = L"*", volume = L"C:",
                             guid = L"\\\\?\\Volume{5e1d7a3c-0000-0000-0000-100000000000}\\";
  std::wstring image = kExplorerImage;
  std::string identity, rootIdentity;
};

class Volume {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::map<FileKey, Placeholder> items;
  std::list<Root> roots;
  // Requests that someone is still waiting for in await. They are shared pointers because the
  // waiter and CfExecute both hold one across the time the entry is erased.
  std::map<CF_REQUEST_KEY, std::shared_ptr<Request>> requests;
  std::map<CF_REQUEST_KEY, CF_TRANSFER_KEY> answered;  // requests done (with their transfer), to name a late answer
  std::map<CF_TRANSFER_KEY, Transfer> transfers;
  // How many callbacks of each connection are running or about to run. CfDisconnectSyncRoot
  // returns only when its count is down to 0.
  std::map<CF_CONNECTION_KEY, int> inflight;
  // One counter gives out request keys, transfer keys and the USNs reported to callers, so a
  // transfer key can never equal a request key by chance and a mix-up of the two is caught.
  int64_t nextKey = 0x1000;
  CF_CONNECTION_KEY nextConn = 0x51000;
  std::chrono::milliseconds timeout{60000};
  std::vector<std::string> broken;

  // A rule that a caller broke: said on stderr at once, kept for the test.
  HRESULT breaks(const std::string& rule, HRESULT hr) {
    std::fprintf(stderr, "cldapi stand-in: rule broken: %s\n", rule.c_str());
    std::fflush(stderr);
    // This list is shared, so mu must be held here. localBroken hands it to the test and empties
    // it.
    broken.push_back(rule);
    return hr;
  }

  Root* rootOfPath(const std::wstring& path) {
    // The path must be the root itself or go on with a backslash right after it: for a root
    // "c:\cloud", "c:\cloud2\a" starts with the same text but has a "2" there and does not match.
    // Of several matches the longest root wins.
    std::wstring f = lower(path);
    Root* best = nullptr;
    for (auto& r : roots)
      if ((f == r.folded || (f.starts_with(r.folded) && f[r.folded.size()] == L'\\')) &&
          (!best || r.folded.size() > best->folded.size()))
        best = &r;
    return best;
  }
  Root* rootByConn(CF_CONNECTION_KEY k) {
    // A key of 0 finds nothing, because a root that is not connected has 0 as its key and would
    // otherwise match.
    for (auto& r : roots)
      if (k && r.conn == k) return &r;
    return nullptr;
  }
  // Takes a null root and answers null for it, so callers can test "under a root, connected, and
  // with this callback" in one step.
  static CF_CALLBACK callbackFor(const Root* r, CF_CALLBACK_TYPE type) { return r ? r->callbackFor(type) : nullptr; }

  // The placeholder behind a handle, after noticing a write by anyone since the stand-in's last.
  Placeholder* placeholder(HANDLE h, FileKey* key = nullptr) {
    FileKey k = keyOf(h);
    // The key is handed out even when the file is no placeholder. Callers such as hydrate and
    // approve use this to answer "nothing to do" for a plain file and "not found" for a missing
    // one.
    if (key) *key = k;
    auto it = items.find(k);
    if (!k || it == items.end()) return nullptr;
    if (!fetching(k)) notice(it->second, h);
    return &it->second;
  }
  Placeholder* placeholderAt(const std::wstring& path, FileKey* key = nullptr) {
    HANDLE h = peek(path);
    // When the path cannot be opened, *key is left as the caller set it, so callers start with an
    // empty key.
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    Placeholder* p = placeholder(h, key);
    ::CloseHandle(h);
    return p;
  }
  // The placeholder a Cloud Files call names by its handle, when the handle has the rights the
  // call needs (may); else the call's error.
  HRESULT target(HANDLE h, bool (*may)(DWORD), Placeholder*& n, FileKey* key = nullptr) {
    FileKey k;
    n = placeholder(h, &k);
    if (key) *key = k;
    // The order of the checks decides the error: a handle without a file identity first, then
    // missing rights, then a file that is no placeholder. A null `may` accepts a handle with any
    // rights.
    if (!k) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    if (may && !may(accessOf(h))) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_ACCESS_DENIED);
    if (!n) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE);
    return S_OK;
  }
  // Whether the stand-in is writing the file's content now (its times are put back at the end).
  bool fetching(FileKey k) const {
    for (auto& [t, tr] : transfers)
      if (tr.file == k) return true;
    return false;
  }
  // A program wrote the file: its content is what is on disk now, and no longer in sync.
  static void notice(Placeholder& p, HANDLE h) {
    if (p.dir) return;
    ::BY_HANDLE_FILE_INFORMATION i{};
    if (!::GetFileInformationByHandle(h, &i)) return;
    int64_t size = (int64_t(i.nFileSizeHigh) << 32) | i.nFileSizeLow;
    // Size and last-write time together stand for the content. Both equal to what seen last
    // recorded means that nobody else wrote, and the records stay as they are.
    if (size == p.seenSize && ::CompareFileTime(&i.ftLastWriteTime, &p.seenWrite) == 0) return;
    p.inSync = false;
    p.size = size;
    p.have = Ranges{};
    p.have.add(0, size);
    p.seenSize = size;
    p.seenWrite = i.ftLastWriteTime;
  }
  static void seen(Placeholder& p, HANDLE h) {
    ::BY_HANDLE_FILE_INFORMATION i{};
    if (!::GetFileInformationByHandle(h, &i)) return;
    p.seenSize = (int64_t(i.nFileSizeHigh) << 32) | i.nFileSizeLow;
    p.seenWrite = i.ftLastWriteTime;
  }

  // A handle that writes into the file. The platform writes below every program's share modes;
  // wine cannot, so a file that a program holds without FILE_SHARE_WRITE cannot take content, and
  // the stand-in says so.
  static HANDLE writer(const std::wstring& path) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      ::DWORD err = ::GetLastError();
      // The error code was read before this and is set again after it, because printing may change
      // it and callers return GetLastError() as the reason.
      std::fprintf(stderr, "cldapi stand-in: cannot write into %s (%lu): wine keeps the share modes\n",
                   utf8(path).c_str(), err);
      ::SetLastError(err);
    }
    return h;
  }
  // Writes bytes into a file and keeps its last-write time, which hydration does not change.
  static bool put(HANDLE h, int64_t off, const void* data, int64_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
      ::OVERLAPPED ov{};
      // The position goes with each write as two 32-bit halves, so the handle's file pointer does
      // not matter: offset 0x100000005 becomes Offset 5 and OffsetHigh 1. One write takes at most
      // 1 GiB, as WriteFile counts in a DWORD. A write of 0 bytes is a failure, since the loop
      // would never end on it.
      ov.Offset = ::DWORD(uint64_t(off));
      ov.OffsetHigh = ::DWORD(uint64_t(off) >> 32);
      ::DWORD n = 0;
      if (!::WriteFile(h, p, ::DWORD(std::min<int64_t>(len, 1 << 30)), &n, &ov) || n == 0) return false;
      off += n;
      p += n;
      len -= n;
    }
    return true;
  }
  static bool resize(HANDLE h, int64_t size) {
    ::FILETIME c, a, wr;
    bool times = ::GetFileTime(h, &c, &a, &wr);
    ::LARGE_INTEGER at;
    // Cutting or growing a file moves its last-write time, so the times are read before and put
    // back after. Grown space reads as zeros, which is how a placeholder has its size without its
    // content. Setting the size to 0 and back is how empty() drops content.
    at.QuadPart = size;
    bool ok = ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
    if (times) ::SetFileTime(h, &c, &a, &wr);
    return ok;
  }
  // The content goes, the size stays.
  static bool empty(HANDLE h, int64_t size) { return resize(h, 0) && resize(h, size); }

  // --- callbacks ---
  std::unique_ptr<Call> call(Root* r, const std::wstring& path, const Placeholder* p, CF_CALLBACK_TYPE type,
                             FileKey key, DWORD pid) {
    auto c = std::make_unique<Call>();
    c->cb = callbackFor(r, type);
    // The provider gets the path from the volume's root on, with the drive apart in VolumeDosName:
    // "C:\Cloud\a.txt" becomes "\Cloud\a.txt".
    c->path = path.size() > 2 && path[1] == L':' ? path.substr(2) : path;
    if (c->path.empty()) c->path = L"\\";
    if (p) c->identity = p->identity;
    c->rootIdentity = r->identity;
    c->process.StructSize = sizeof(CF_PROCESS_INFO);
    c->process.ProcessId = pid;
    // A call made by this very process names its real program. Any other process id keeps the
    // Explorer image that a Call starts with.
    if (pid == ::GetCurrentProcessId()) {
      wchar_t img[MAX_PATH];
      ::GetModuleFileNameW(nullptr, img, MAX_PATH);
      c->image = img;
    }
    CF_CALLBACK_INFO& i = c->info;
    i.StructSize = sizeof(CF_CALLBACK_INFO);
    i.ConnectionKey = r->conn;
    i.CallbackContext = const_cast<void*>(r->context);
    i.VolumeSerialNumber = DWORD(key.volume);
    i.SyncRootFileId = LARGE_INTEGER(keyOfPath(r->path).index);
    i.FileId = LARGE_INTEGER(key.index);
    i.FileSize = p ? p->size : 0;
    i.PriorityHint = 15;
    return c;
  }
  void deliver(std::unique_ptr<Call> c, const Root* r) {
    CF_CALLBACK_INFO& i = c->info;
    i.VolumeGuidName = u(c->guid.c_str());
    i.VolumeDosName = u(c->volume.c_str());
    i.NormalizedPath = u(c->path.c_str());
    // An empty identity is passed as a null pointer with length 0. The pointers are set here, not
    // in call(), because the caller may still fill in parts of the Call between the two.
    i.SyncRootIdentity = c->rootIdentity.empty() ? nullptr : c->rootIdentity.data();
    i.SyncRootIdentityLength = DWORD(c->rootIdentity.size());
    i.FileIdentity = c->identity.empty() ? nullptr : c->identity.data();
    i.FileIdentityLength = DWORD(c->identity.size());
    c->process.ImagePath = u(c->image.c_str());
    i.ProcessInfo = (r->connectFlags & CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO) ? &c->process : nullptr;
    if (c->params.ParamSize == 20) {  // FETCH_PLACEHOLDERS and NOTIFY_RENAME point at a text
      // Both kinds have the same ParamSize, so the target text tells them apart: populate leaves
      // it empty, while approve fills it with the new path.
      if (c->info.RequestKey && c->target.empty()) c->params.FetchPlaceholders.Pattern = u(c->pattern.c_str());
      else c->params.Rename.TargetPath = u(c->target.c_str());
    }
    CF_CONNECTION_KEY conn = r->conn;
    // Counted before the thread starts and while mu is held, so a disconnect cannot see 0 between
    // the decision to call and the call. The thread runs the provider's function without mu, which
    // lets that function call CfExecute itself. It frees the records before it counts itself out.
    inflight[conn]++;
    std::thread([this, c = std::move(c), conn]() mutable {
      c->cb(&c->info, &c->params);
      c.reset();
      std::lock_guard l(mu);
      inflight[conn]--;
      cv.notify_all();
    }).detach();
  }
  // Registers a request and starts its time limit. The caller still holds mu and may complete it
  // (transfer key, range) after this; no answer can reach it before await lets go of the lock.
  std::shared_ptr<Request> request(CF_CALLBACK_TYPE type, Root* r, FileKey file) {
    auto q = std::make_shared<Request>();
    q->type = type;
    q->key = nextKey++;
    q->conn = r->conn;
    q->file = file;
    q->deadline = Clock::now() + timeout;
    requests[q->key] = q;
    return q;
  }
  // Waits for the provider's answer, the lock released meanwhile; a request left unanswered for
  // the time limit is given up (CANCEL_FETCH_DATA for a fetch) and breaks the rule.
  NTSTATUS await(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Request>& q, const std::wstring& path) {
    while (!q->done) {
      // The deadline can move while the thread sleeps, since a valid answer to any request of the
      // connection pushes it on. With the 60 s limit, a request made at 0 s is due at 60 s; after
      // an answer at 59 s it is due at 119 s. A timeout therefore counts only when the present
      // deadline has really passed.
      if (cv.wait_until(lk, q->deadline) == std::cv_status::timeout && !q->done && Clock::now() >= q->deadline) {
        // Set before the cancel callback goes out, so that an answer arriving now is treated as
        // late and cannot change the result.
        q->done = true;
        q->status = rules::kTimeout;
        breaks("a request is answered within the platform's time limit (request " + std::to_string(q->key) + ")", 0);
        Root* r = rootByConn(q->conn);
        if (q->type == CF_CALLBACK_TYPE_FETCH_DATA && callbackFor(r, CF_CALLBACK_TYPE_CANCEL_FETCH_DATA)) {
          auto it = items.find(q->file);
          auto c = call(r, path, it == items.end() ? nullptr : &it->second, CF_CALLBACK_TYPE_CANCEL_FETCH_DATA,
                        q->file, kExplorerPid);
          c->info.TransferKey = q->transfer;
          c->info.RequestKey = q->key;
          c->params = rules::TimedOut(*q);
          deliver(std::move(c), r);
        }
      }
    }
    // The request moves from the open ones to the answered ones. A late CfExecute finds its key
    // there and is told apart from one with a key that never existed.
    requests.erase(q->key);
    answered[q->key] = q->transfer;
    return q->status;
  }

  // Brings a placeholder's whole content here (the FULL policy). Returns 0 or the Win32 error.
  DWORD hydrate(std::unique_lock<std::mutex>& lk, const std::wstring& path, HANDLE caller, DWORD pid,
                bool explicitly) {
    FileKey key;
    for (;;) {
      Placeholder* p = caller ? placeholder(caller, &key) : placeholderAt(path, &key);
      // A key without a placeholder is a plain file, whose content is all here: success. No key at
      // all means that the file could not be opened.
      if (!p) return key ? 0 : ERROR_FILE_NOT_FOUND;
      if (p->hydrated()) return 0;
      Root* r = rootOfPath(path);
      if (!callbackFor(r, CF_CALLBACK_TYPE_FETCH_DATA)) return ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING;
      // A provider can ask at connect that its own plain reads do not call it back. Such a read
      // fails here; a hydration asked for by CfHydratePlaceholder or CfRevertPlaceholder comes
      // with `explicitly` set and goes on.
      if (pid == ::GetCurrentProcessId() && !explicitly &&
          (r->connectFlags & CF_CONNECT_FLAG_BLOCK_SELF_IMPLICIT_HYDRATION))
        return ERROR_CLOUD_FILE_UNSUCCESSFUL;
      CF_TRANSFER_KEY t = 0;
      // A fetch already under way for this file is joined, not doubled: its writer and its saved
      // times are used again. Taking the times anew would save those that the first fetch has
      // already changed.
      for (auto& [k, v] : transfers)
        if (v.file == key && v.conn == r->conn) t = k;
      if (!t) {
        HANDLE wr = writer(path);
        if (wr == INVALID_HANDLE_VALUE) return ::GetLastError();
        t = nextKey++;
        Transfer& tr = transfers[t] = Transfer{key, path, wr, r->conn, {}};
        tr.times = ::GetFileTime(wr, &tr.created, &tr.accessed, &tr.written);
      }
      auto [a, b] = p->have.missing(0, p->size);
      auto q = request(CF_CALLBACK_TYPE_FETCH_DATA, r, key);
      q->transfer = t;
      // Both links are needed before the provider answers: CfExecute finds the transfer by its
      // key, then looks for the request in this list and for the transfer in the request.
      transfers[t].requests.push_back(q->key);
      auto c = call(r, path, p, CF_CALLBACK_TYPE_FETCH_DATA, key, pid);
      c->info.TransferKey = t;
      c->info.RequestKey = q->key;
      c->params = rules::FetchFull(*q, a, b, p->size, explicitly);
      deliver(std::move(c), r);
      NTSTATUS st = await(lk, q, path);
      // await gave up the lock, so the placeholder may have been deleted, or changed by others,
      // and `p` must not be used any more. The item is looked up again by its key, which a rename
      // does not change.
      Placeholder* now = items.contains(key) ? &items[key] : nullptr;
      if (st || !now || now->hydrated()) {
        finish(t);
        // On success the loop goes round once more, and the checks at its top give the result from
        // the file's present state. If content is still missing although this request was
        // answered, the next round asks for the next gap under the same transfer.
        if (st) return rules::Win32Of(st);
      }
    }
  }
  // The fetch is over: its writer closes, later transfers with its key find it cancelled.
  void finish(CF_TRANSFER_KEY t) {
    auto it = transfers.find(t);
    // Ending a transfer twice does nothing. This happens when two readers shared it, or when a
    // disconnect ended it before the waiting reader woke up.
    if (it == transfers.end()) return;
    Transfer& tr = it->second;
    // The order matters: the old times go back first, then seen records them, then the writer
    // closes. Recorded earlier, the times would differ from the file's, and the next look would
    // take the hydration for a program's write and clear the in-sync state.
    if (tr.times) ::SetFileTime(tr.writer, &tr.created, &tr.accessed, &tr.written);
    if (auto p = items.find(tr.file); p != items.end()) seen(p->second, tr.writer);
    ::CloseHandle(it->second.writer);
    for (CF_REQUEST_KEY k : it->second.requests) answered[k] = t;
    transfers.erase(it);
  }

  // Asks the provider whether a placeholder may be deleted (no target) or renamed.
  DWORD approve(std::unique_lock<std::mutex>& lk, const std::wstring& path, CF_CALLBACK_TYPE type,
                const std::wstring& target, DWORD flags, DWORD pid = kExplorerPid) {
    FileKey key;
    Placeholder* p = placeholderAt(path, &key);
    if (!key) return ERROR_FILE_NOT_FOUND;
    Root* r = rootOfPath(path);
    // Plain files, paths outside a root and providers that did not register this callback need no
    // approval, so the answer is 0 at once.
    if (!p || !r || !callbackFor(r, type)) return 0;
    auto q = request(type, r, key);
    auto c = call(r, path, p, type, key, pid);
    c->info.RequestKey = q->key;
    if (type == CF_CALLBACK_TYPE_NOTIFY_DELETE) {
      c->params.ParamSize = 8;
      c->params.Delete.Flags = flags;
    } else {
      c->params.ParamSize = 20;
      c->params.Rename.Flags = flags;
      // The target is given as the source path is, without its drive: "C:\Cloud\b.txt" becomes
      // "\Cloud\b.txt".
      c->target = target.size() > 2 && target[1] == L':' ? target.substr(2) : target;
    }
    deliver(std::move(c), r);
    NTSTATUS st = await(lk, q, path);
    return st ? rules::Win32Of(st) : 0;
  }

  // Has the provider list a folder that is still filled on demand, and waits until it has. The
  // entries are made by CfExecute while this sleeps; nothing is created here. A path that is no
  // such folder, or that cannot be opened, has nothing to list and gives 0.
  DWORD populate(std::unique_lock<std::mutex>& lk, const std::wstring& dir) {
    FileKey key;
    Placeholder* p = placeholderAt(dir, &key);
    if (!p || !p->dir || !p->partial) return 0;
    Root* r = rootOfPath(dir);
    if (!callbackFor(r, CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS)) return ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING;
    auto q = request(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, r, key);
    auto c = call(r, dir, p, CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, key, kExplorerPid);
    c->info.RequestKey = q->key;
    c->params.ParamSize = 20;
    deliver(std::move(c), r);
    NTSTATUS st = await(lk, q, dir);
    return st ? rules::Win32Of(st) : 0;
  }

  // One placeholder as a real item: a folder, or a file of its size without content.
  HRESULT createOne(const std::wstring& base, CF_PLACEHOLDER_CREATE_INFO& e) {
    // The entry is checked before anything touches the disk, so one that breaks a rule leaves no
    // item behind.
    if (const char* why = rules::EntryBreaks(e)) return breaks(why, E_INVALIDARG);
    std::wstring path = base + L"\\" + w(e.RelativeFileName);
    bool dir = e.FsMetadata.BasicInfo.FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    HANDLE h;
    if (dir) {
      if (!::CreateDirectoryW(path.c_str(), nullptr)) return HRESULT_FROM_WIN32(::GetLastError());
      h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    } else {
      h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) {
      // CREATE_NEW reports a name that is taken as ERROR_FILE_EXISTS, while CreateDirectoryW says
      // ERROR_ALREADY_EXISTS. Both kinds of item give the caller the second.
      DWORD err = ::GetLastError();
      return HRESULT_FROM_WIN32(err == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : err);
    }
    Placeholder p;
    p.dir = dir;
    p.identity.assign(static_cast<const char*>(e.FileIdentity), e.FileIdentityLength);
    p.inSync = e.Flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    p.partial = dir && !(e.Flags & CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION);
    p.size = dir ? 0 : e.FsMetadata.FileSize;
    // The file gets its full size at once while `have` stays empty, so it counts as not hydrated
    // and its first read fetches the content.
    if (!dir) resize(h, p.size);
    const FILE_BASIC_INFO& b = e.FsMetadata.BasicInfo;
    // A 64-bit time is split into the two halves of a FILETIME. A time of 0 in the entry means
    // "not given": the null pointer passed for it below leaves that time of the new item alone.
    auto ft = [](int64_t t) {
      ::FILETIME f{::DWORD(uint64_t(t)), ::DWORD(uint64_t(t) >> 32)};
      return f;
    };
    ::FILETIME c = ft(b.CreationTime), a = ft(b.LastAccessTime), wr = ft(b.LastWriteTime);
    ::SetFileTime(h, b.CreationTime ? &c : nullptr, b.LastAccessTime ? &a : nullptr, b.LastWriteTime ? &wr : nullptr);
    // Comes after the resize and the times, so that these changes of our own are not noticed later
    // as a program's write.
    seen(p, h);
    items[keyOf(h)] = std::move(p);
    ::CloseHandle(h);
    e.CreateUsn = nextKey++;
    return S_OK;
  }
};

Volume& vol() {
  static Volume* v = new Volume;  // outlives the callback threads at exit
  return *v;
}

void listen();  // the pipe that other processes' hooks come through (below)

// A call whose records are the wrong size fails as the platform fails it, and says so.
#define STANDIN_SIZE(rec, field, name)                                                                  \
  if ((rec) && (rec)->field != sizeof(*(rec)))                                                          \
    return vol().breaks(std::string(name) + "." #field " is " + std::to_string(sizeof(*(rec))) + ", not " + \
                            std::to_string((rec)->field),                                               \
                        E_INVALIDARG)

}  // namespace

// The exports carry the platform's names and no C++ decoration.
#define EXPORT extern "C" __declspec(dllexport)

// Registers a folder, or changes its registration when it is a root already; a connection it has
// stays as it is. All the checks come before the first change, so a refused call alters nothing.
EXPORT HRESULT CfRegisterSyncRoot(LPCWSTR root, const CF_SYNC_REGISTRATION* reg, const CF_SYNC_POLICIES* pol,
                                  CF_REGISTER_FLAGS flags) {
  Volume& v = vol();
  std::lock_guard l(v.mu);
  STANDIN_SIZE(reg, StructSize, "CF_SYNC_REGISTRATION");
  STANDIN_SIZE(pol, StructSize, "CF_SYNC_POLICIES");
  if (!root || !reg || !pol || !reg->ProviderName || !reg->ProviderVersion)
    return v.breaks("CfRegisterSyncRoot takes a root, a registration with names and policies", E_INVALIDARG);
  if (std::u16string_view(reg->ProviderName).size() > 255 || std::u16string_view(reg->ProviderVersion).size() > 255 ||
      reg->SyncRootIdentityLength > 65536 || reg->FileIdentityLength > rules::kMaxIdentity)
    return v.breaks("a provider's names are at most 255 characters and its identities within their limits",
                    E_INVALIDARG);
  std::wstring path = fullPath(w(root));
  if (!isDir(path)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  std::wstring folded = lower(path);
  Root* r = nullptr;
  for (auto& e : v.roots) {
    if (e.folded == folded) r = &e;
    else if (folded.starts_with(e.folded + L"\\") || e.folded.starts_with(folded + L"\\"))
      return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST);
  }
  if (!r) {
    if (flags & CF_REGISTER_FLAG_UPDATE) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_SYNC_ROOT);
    // The roots are in a list, so adding one does not move the others and pointers to them stay
    // valid.
    r = &v.roots.emplace_back();
    r->path = path;
    r->folded = folded;
  }
  r->identity.assign(static_cast<const char*>(reg->SyncRootIdentity), reg->SyncRootIdentityLength);
  r->policies = *pol;
  r->flags = flags;
  // The root folder is an item like those below it, made here if it is new. This is what lets
  // populate list it and gives pin states a parent to inherit from.
  Placeholder& p = v.items[keyOfPath(path)];
  p.dir = true;
  p.inSync = flags & CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT;
  p.partial = !(flags & CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT);
  return S_OK;
}

EXPORT HRESULT CfUnregisterSyncRoot(LPCWSTR root) {
  Volume& v = vol();
  std::lock_guard l(v.mu);
  std::wstring folded = lower(fullPath(w(root ? root : u"")));
  auto it = std::find_if(v.roots.begin(), v.roots.end(), [&](auto& r) { return r.folded == folded; });
  if (it == v.roots.end()) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT);
  // A connected root must be disconnected first; its provider could otherwise still be called for
  // items that are about to go.
  if (it->conn) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST);
  // What is here stays as plain items; what is only in the cloud goes.
  std::function<void(const std::wstring&)> plain = [&](const std::wstring& dir) {
    for (auto& c : children(dir)) {
      FileKey k;
      Placeholder* p = v.placeholderAt(c, &k);
      // A file that lacks some content, or a folder that was never fully listed, cannot stand as a
      // plain item and is removed whole. A hydrated file stays and only loses its record; a listed
      // folder is walked first.
      if (p && ((!p->dir && !p->hydrated()) || (p->dir && p->partial))) {
        removeTree(c);
        v.items.erase(k);
        continue;
      }
      if (isDir(c)) plain(c);
      if (p) v.items.erase(k);
    }
  };
  plain(it->path);
  v.items.erase(keyOfPath(it->path));
  v.roots.erase(it);
  return S_OK;
}

EXPORT HRESULT CfConnectSyncRoot(LPCWSTR root, const CF_CALLBACK_REGISTRATION* table, const void* context,
                                 CF_CONNECT_FLAGS flags, CF_CONNECTION_KEY* key) {
  Volume& v = vol();
  std::lock_guard l(v.mu);
  if (!root || !table || !key) return v.breaks("CfConnectSyncRoot takes a root, a table and a key", E_INVALIDARG);
  std::wstring folded = lower(fullPath(w(root)));
  Root* r = nullptr;
  for (auto& e : v.roots)
    if (e.folded == folded) r = &e;
  if (!r) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_SYNC_ROOT);
  if (r->conn) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_ALREADY_CONNECTED);
  r->table.clear();
  // The table has no count: an entry of type CF_CALLBACK_TYPE_NONE ends it, and a table without
  // one would be read past its end.
  for (const CF_CALLBACK_REGISTRATION* e = table; e->Type != CF_CALLBACK_TYPE_NONE; e++) {
    if (!e->Callback) return v.breaks("every entry of the callback table has a function", E_INVALIDARG);
    r->table.push_back(*e);
  }
  r->connectFlags = flags;
  r->context = context;
  // The key is set last, after the table has passed its check. If the call fails on the way, the
  // root stays unconnected and no callback goes out through a half-read table.
  r->conn = v.nextConn++;
  *key = r->conn;
  listen();
  return S_OK;
}

EXPORT HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY key) {
  Volume& v = vol();
  std::unique_lock lk(v.mu);
  Root* r = v.rootByConn(key);
  if (!r) return v.breaks("CfDisconnectSyncRoot takes a connection key that is connected", E_INVALIDARG);
  // Cleared first: from here on rootByConn no longer finds the connection, so new requests are
  // refused and late answers fail, while the rest of the work is done.
  r->conn = 0;
  for (auto& [k, q] : v.requests)
    if (q->conn == key && !q->done) {
      // Requests still open end with the "provider not running" status, and the programs waiting
      // on them wake with that error instead of sitting out the time limit.
      q->done = true;
      q->status = rules::kNotRunning;
    }
  // The keys are gathered first because finish erases from the map that the loop is walking.
  std::vector<CF_TRANSFER_KEY> ended;
  for (auto& [t, tr] : v.transfers)
    if (tr.conn == key) ended.push_back(t);
  for (CF_TRANSFER_KEY t : ended) v.finish(t);
  v.cv.notify_all();
  // Callbacks already on their way may still arrive during the call, none after it.
  v.cv.wait(lk, [&] { return v.inflight[key] == 0; });
  return S_OK;
}

// The provider's one way to answer. The call is checked from the outside in (record sizes,
// connection, keys, type, range) before it changes anything, and the waiting thread is woken at
// the end. It never waits itself, so it may be called from within a callback.
EXPORT HRESULT CfExecute(const CF_OPERATION_INFO* op, CF_OPERATION_PARAMETERS* p) {
  Volume& v = vol();
  std::lock_guard l(v.mu);
  if (!op || !p) return v.breaks("CfExecute takes an operation and its parameters", E_INVALIDARG);
  STANDIN_SIZE(op, StructSize, "CF_OPERATION_INFO");
  ULONG want = rules::ParamSizeOf(op->Type);
  if (!want) return v.breaks("CfExecute answers with an operation type it knows: " + std::to_string(op->Type), E_INVALIDARG);
  if (p->ParamSize != want)
    return v.breaks("the ParamSize of this answer is " + std::to_string(want) + ", not " + std::to_string(p->ParamSize),
                    E_INVALIDARG);
  Root* r = v.rootByConn(op->ConnectionKey);
  if (!r) return v.breaks("an answer names the connection of its request", E_INVALIDARG);
  auto other = [&] {
    return v.breaks("an answer carries the keys of its own request (request " + std::to_string(op->RequestKey) +
                        ", transfer " + std::to_string(op->TransferKey) + ")",
                    HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST));
  };
  switch (op->Type) {
    case CF_OPERATION_TYPE_TRANSFER_DATA: {
      auto& t = p->TransferData;
      auto it = v.transfers.find(op->TransferKey);
      // A key that was once given out belongs to a late answer, which is normal and only reported
      // as cancelled. A key that never existed is a broken rule and is kept for the test.
      if (it == v.transfers.end()) {
        // A key of an earlier connection, or of a fetch that was given up: the platform cancels it.
        if (v.answered.contains(op->RequestKey)) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_REQUEST_CANCELED);
        return other();
      }
      Transfer& tr = it->second;
      if (std::find(tr.requests.begin(), tr.requests.end(), op->RequestKey) == tr.requests.end()) return other();
      auto ph = v.items.find(tr.file);
      if (ph == v.items.end()) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_REQUEST_CANCELED);
      Placeholder& n = ph->second;
      if (t.CompletionStatus != 0) {
        // A failure ends the open requests whose range it touches, or all of the transfer's when
        // it names no length. For a request of bytes 0 to 100, a failure at offset 50 with length
        // 10 overlaps (0 < 60 and 50 < 100). A request without length counts as one byte, so that
        // it can be hit too.
        for (auto& [k, q] : v.requests)
          if (q->transfer == op->TransferKey && !q->done &&
              (t.Length <= 0 || (q->off < t.Offset + t.Length && t.Offset < q->off + std::max<int64_t>(q->len, 1)))) {
            q->done = true;
            q->status = t.CompletionStatus;
          }
        break;
      }
      if (const char* why = rules::TransferBreaks(t.Offset, t.Length, n.size, t.Flags, t.Buffer))
        return v.breaks(std::string(why) + " (offset " + std::to_string(t.Offset) + ", length " +
                            std::to_string(t.Length) + ", file " + std::to_string(n.size) + ")",
                        HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST));
      if (!Volume::put(tr.writer, t.Offset, t.Buffer, t.Length)) return HRESULT_FROM_WIN32(::GetLastError());
      // Recorded only after the write has succeeded, so `have` never claims bytes that are not on
      // disk.
      n.have.add(t.Offset, t.Offset + t.Length);
      // Content may come in pieces. A request for bytes 0 to 100 that gets 0 to 60 stays open and
      // is done once 60 to 100 has come too. Any other open request of the same transfer that is
      // covered by now ends along with it.
      for (auto& [k, q] : v.requests)
        if (q->transfer == op->TransferKey && !q->done && n.have.covers(q->off, q->off + q->len)) {
          q->done = true;
          q->status = 0;
        }
      break;
    }
    case CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS:
    case CF_OPERATION_TYPE_ACK_DELETE:
    case CF_OPERATION_TYPE_ACK_RENAME: {
      CF_CALLBACK_TYPE type = op->Type == CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS ? CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS
                              : op->Type == CF_OPERATION_TYPE_ACK_DELETE         ? CF_CALLBACK_TYPE_NOTIFY_DELETE
                                                                                 : CF_CALLBACK_TYPE_NOTIFY_RENAME;
      auto it = v.requests.find(op->RequestKey);
      // A request can be answered and still be in the map, until its waiter wakes and moves it to
      // `answered`. Both places are checked, so a second answer is caught in either state.
      if (it == v.requests.end() || it->second->done) {
        if (v.answered.contains(op->RequestKey) || (it != v.requests.end() && it->second->done))
          return v.breaks("a request is answered once (request " + std::to_string(op->RequestKey) + ")",
                          HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST));
        return other();
      }
      if (it->second->type != type) return other();
      auto q = it->second;
      if (op->Type == CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS) {
        auto& t = p->TransferPlaceholders;
        if (t.PlaceholderCount && !t.PlaceholderArray)
          return v.breaks("TRANSFER_PLACEHOLDERS with a count has its entries", E_INVALIDARG);
        if (t.CompletionStatus == 0) {
          // The request knows its folder by file key only, as the folder may have been renamed
          // since the callback went out. The search goes down from the root; if the folder is
          // gone, every entry gets ERROR_PATH_NOT_FOUND.
          std::wstring base;
          // The folder's path now, found through its key among the root's folders.
          std::function<bool(const std::wstring&)> find = [&](const std::wstring& d) {
            if (keyOfPath(d) == q->file) {
              base = d;
              return true;
            }
            for (auto& c : children(d))
              if (isDir(c) && find(c)) return true;
            return false;
          };
          find(r->path);
          bool all = !base.empty();
          for (DWORD i = 0; i < t.PlaceholderCount; i++) {
            t.PlaceholderArray[i].Result =
                base.empty() ? HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) : v.createOne(base, t.PlaceholderArray[i]);
            all = all && t.PlaceholderArray[i].Result == S_OK;
          }
          t.EntriesProcessed = t.PlaceholderCount;
          auto dir = v.items.find(q->file);
          // The folder stops being listed on demand only when the provider asks for it, every
          // entry was created and none are still to come. An answer with 4 entries out of a total
          // of 10 leaves it partial, and a later browse asks again.
          if ((t.Flags & CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION) && all &&
              t.PlaceholderTotalCount <= t.PlaceholderCount && dir != v.items.end())
            dir->second.partial = false;
        }
        q->status = t.CompletionStatus;
      } else {
        // Both acknowledgements are read through AckDelete. This relies on AckRename keeping its
        // status in the same place.
        q->status = p->AckDelete.CompletionStatus;
      }
      q->done = true;
      break;
    }
  }
  // A valid answer resets the time limit of every request of the provider.
  auto later = Clock::now() + v.timeout;
  // Only a call that got this far moves the deadlines; the refused ones returned earlier. A
  // provider that sends a large file in pieces thus keeps its other requests alive as well.
  for (auto& [k, q] : v.requests)
    if (q->conn == op->ConnectionKey) q->deadline = later;
  v.cv.notify_all();
  return S_OK;
}

EXPORT HRESULT CfReportProviderProgress(CF_CONNECTION_KEY key, CF_TRANSFER_KEY transfer, LARGE_INTEGER total,
                                        LARGE_INTEGER completed) {
  Volume& v = vol();
  std::lock_guard l(v.mu);
  if (!v.rootByConn(key)) return v.breaks("progress names a connected provider", E_INVALIDARG);
  if (!v.transfers.contains(transfer)) {
    // Progress that comes after the fetch's end is of no use any more, but no fault.
    for (auto& [k, t] : v.answered)
      if (t == transfer) return S_OK;
    return v.breaks("progress names a transfer of its own", E_INVALIDARG);
  }
  // The figures are only checked, not kept. They do not move any deadline either: only a valid
  // CfExecute does.
  if (completed < 0 || completed > total) return v.breaks("progress is within its total", E_INVALIDARG);
  return S_OK;
}

EXPORT HRESULT CfCreatePlaceholders(LPCWSTR base, CF_PLACEHOLDER_CREATE_INFO* infos, DWORD count,
                                    CF_CREATE_FLAGS flags, DWORD* processed) {
  Volume& v = vol();
  std::lock_guard l(v.mu);
  if (processed) *processed = 0;
  if (!base || (count && !infos)) return v.breaks("CfCreatePlaceholders takes a folder and its entries", E_INVALIDARG);
  std::wstring dir = fullPath(w(base));
  if (!isDir(dir)) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  if (!v.rootOfPath(dir)) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT);
  HRESULT first = S_OK;
  for (DWORD i = 0; i < count; i++) {
    infos[i].Result = v.createOne(dir, infos[i]);
    if (processed) *processed = i + 1;
    if (infos[i].Result != S_OK && first == S_OK) first = infos[i].Result;
    // An entry that fails does not stop the rest unless the caller asks for it. Of three entries
    // with a bad second one, the flag gives *processed 2 and leaves the third untouched; without
    // it, *processed is 3. Either way the first error is the result.
    if (infos[i].Result != S_OK && (flags & 1)) break;
  }
  return first;
}

EXPORT HRESULT CfUpdatePlaceholder(HANDLE h, const CF_FS_METADATA* meta, const void* identity, DWORD identityLen,
                                   const CF_FILE_RANGE*, DWORD, CF_UPDATE_FLAGS flags, USN* usn, OVERLAPPED*) {
  Volume& v = vol();
  std::lock_guard l(v.mu);
  FileKey key;
  Placeholder* n = nullptr;
  if (HRESULT hr = v.target(h, rules::MayWrite, n, &key)) return hr;
  if (identityLen > rules::kMaxIdentity) return v.breaks("a file identity is at most 4096 bytes", E_INVALIDARG);
  if ((flags & CF_UPDATE_FLAG_VERIFY_IN_SYNC) && !n->inSync) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
  bool dehydrate = (flags & CF_UPDATE_FLAG_DEHYDRATE) && !n->dir;
  if (dehydrate) {
    if (n->pin == CF_PIN_STATE_PINNED) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_PINNED);
    // Dropping content that the cloud may not have would lose it, so the item must be in sync
    // already or be marked so by this same call.
    if (!n->inSync && !(flags & CF_UPDATE_FLAG_MARK_IN_SYNC)) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
  }
  std::wstring path = pathOf(h);
  HANDLE wr = INVALID_HANDLE_VALUE;
  if (!n->dir && (meta || dehydrate)) {
    wr = Volume::writer(path);
    // Without a writer a dehydration only forgets the content: it is fetched again before a read.
    if (wr == INVALID_HANDLE_VALUE && meta) return HRESULT_FROM_WIN32(::GetLastError());
  }
  if (meta) {
    const FILE_BASIC_INFO& b = meta->BasicInfo;
    auto ft = [](int64_t t) {
      ::FILETIME f{::DWORD(uint64_t(t)), ::DWORD(uint64_t(t) >> 32)};
      return f;
    };
    ::FILETIME c = ft(b.CreationTime), a = ft(b.LastAccessTime), wt = ft(b.LastWriteTime);
    if (!n->dir) {
      n->size = meta->FileSize;
      // A shorter file loses the record of what lay beyond its new end; a longer one has a gap
      // there that the next read fetches. New metadata does not discard the content already here:
      // that takes the dehydrate flag.
      n->have.clip(n->size);
      Volume::resize(wr, n->size);
      ::SetFileTime(wr, b.CreationTime ? &c : nullptr, b.LastAccessTime ? &a : nullptr,
                    b.LastWriteTime ? &wt : nullptr);
    }
  }
  // A null identity keeps the one the item has. Should both in-sync flags be given, the clearing
  // one wins, as it is applied last.
  if (identity) n->identity.assign(static_cast<const char*>(identity), identityLen);
  if (flags & CF_UPDATE_FLAG_MARK_IN_SYNC) n->inSync = true;
  if (flags & CF_UPDATE_FLAG_CLEAR_IN_SYNC) n->inSync = false;
  if (dehydrate) {
    if (wr != INVALID_HANDLE_VALUE) Volume::empty(wr, n->size);
    n->have = Ranges{};
  }
  if (n->dir && (flags & CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION)) n->partial = true;
  if (n->dir && (flags & CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION)) n->partial = false;
  if (wr != INVALID_HANDLE_VALUE) {
    // Taken after the last change through this handle, so the update does not count as a program's
    // write.
    Volume::seen(*n, wr);
    ::CloseHandle(wr);
  }
  if (usn) *usn = v.nextKey++;
  return S_OK;
}

EXPORT HRESULT CfGetPlaceholderInfo(HANDLE h, CF_PLACEHOLDER_INFO_CLASS cls, void* buf, DWORD len, DWORD* returned) {
  Volume& v = vol();
  std::lock_guard l(v.mu);
  if (returned) *returned = 0;
  FileKey key;
  Placeholder* n = nullptr;
  if (HRESULT hr = v.target(h, nullptr, n, &key)) return hr;
  Root* r = v.rootOfPath(pathOf(h));
  // Counts only the bytes really here, not the file's size. With no record of which bytes a
  // program changed, an item that is not in sync reports all of them as modified.
  const int64_t onDisk = n->dir ? 0 : n->have.bytes();
  rules::PlaceholderState st{.pin = n->pin,
                             .inSync = n->inSync,
                             .fileId = LARGE_INTEGER(key.index),
                             .rootId = r ? LARGE_INTEGER(keyOfPath(r->path).index) : 0,
                             .onDisk = onDisk,
                             .modified = n->inSync ? 0 : onDisk,
                             .identity = n->identity};
  HRESULT hr = rules::PlaceholderInfo(cls, st, buf, len, returned);
  if (hr == E_INVALIDARG) return v.breaks("CfGetPlaceholderInfo asks for BASIC or STANDARD", hr);
  return hr;
}

namespace {
// Sets a pin state on an item and, for a folder asked to, on everything in it.
void pinTree(Volume& v, const std::wstring& path, CF_PIN_STATE state, bool recurse, CF_PIN_STATE parent) {
  Placeholder* p = v.placeholderAt(path);
  if (!p) return;
  // "Inherit" is turned into a real state before it is stored. The children then get that resolved
  // state, so a whole tree ends up with the same one. A child that is no placeholder is passed
  // over together with what it holds.
  if (state == CF_PIN_STATE_INHERIT) state = rules::Inherited(parent);
  p->pin = state;
  bool dir = p->dir;
  if (recurse && dir)
    for (auto& c : children(path)) pinTree(v, c, state, true, state);
}
}  // namespace

EXPORT HRESULT CfSetPinState(HANDLE h, CF_PIN_STATE state, CF_SET_PIN_FLAGS flags, OVERLAPPED*) {
  Volume& v = vol();
  std::lock_guard l(v.mu);
  FileKey key;
  Placeholder* n = nullptr;
  if (HRESULT hr = v.target(h, rules::MayRead, n, &key)) return hr;
  // Relies on CF_PIN_STATE_INHERIT having the highest value of the pin states.
  if (state > CF_PIN_STATE_INHERIT) return v.breaks("a pin state is one of the five", E_INVALIDARG);
  std::wstring path = pathOf(h);
  std::wstring parent = path.substr(0, path.rfind(L'\\'));
  Placeholder* pp = v.placeholderAt(parent);
  pinTree(v, path, state, flags & CF_SET_PIN_FLAG_RECURSE, pp ? pp->pin : CF_PIN_STATE_UNSPECIFIED);
  return S_OK;
}

EXPORT HRESULT CfSetInSyncState(HANDLE h, CF_IN_SYNC_STATE state, CF_SET_IN_SYNC_FLAGS, USN* usn) {
  Volume& v = vol();
  std::lock_guard l(v.mu);
  FileKey key;
  Placeholder* n = nullptr;
  if (HRESULT hr = v.target(h, rules::MayWrite, n, &key)) return hr;
  // No change numbers are tracked per file, so a number given for comparison cannot be confirmed:
  // any but 0 is treated as out of date.
  if (usn && *usn != 0) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
  n->inSync = state == CF_IN_SYNC_STATE_IN_SYNC;
  return S_OK;
}

EXPORT HRESULT CfHydratePlaceholder(HANDLE h, LARGE_INTEGER, LARGE_INTEGER, CF_HYDRATE_FLAGS, OVERLAPPED*) {
  Volume& v = vol();
  std::unique_lock lk(v.mu);
  FileKey key;
  Placeholder* n = nullptr;
  if (HRESULT hr = v.target(h, rules::MayRead, n, &key)) return hr;
  if (n->dir) return S_OK;
  // The range is not looked at: the whole file is brought here. The call counts as explicit, so
  // the flag that blocks a provider's own implicit reads does not apply. An error of 0 turns into
  // S_OK.
  return HRESULT_FROM_WIN32(v.hydrate(lk, pathOf(h), h, ::GetCurrentProcessId(), true));
}

EXPORT HRESULT CfConvertToPlaceholder(HANDLE h, const void* identity, DWORD identityLen, CF_CONVERT_FLAGS flags,
                                      USN* usn, OVERLAPPED*) {
  Volume& v = vol();
  std::lock_guard l(v.mu);
  FileKey key = keyOf(h);
  if (!key) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (!rules::MayWrite(accessOf(h))) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_ACCESS_DENIED);
  std::wstring path = pathOf(h);
  if (!v.rootOfPath(path)) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT);
  if (identityLen > rules::kMaxIdentity) return v.breaks("a file identity is at most 4096 bytes", E_INVALIDARG);
  Placeholder* n = v.placeholder(h);
  if ((flags & CF_CONVERT_FLAG_DEHYDRATE) && !identity && (!n || n->identity.empty()))
    return v.breaks("a placeholder dehydrated on conversion has an identity", E_INVALIDARG);
  if (!n) {
    Placeholder p;
    p.dir = isDir(path);
    ::BY_HANDLE_FILE_INFORMATION i{};
    ::GetFileInformationByHandle(h, &i);
    p.size = p.dir ? 0 : (int64_t(i.nFileSizeHigh) << 32) | i.nFileSizeLow;
    // A plain file's content is all on disk, so the new placeholder starts out hydrated and
    // nothing needs to be fetched.
    p.have.add(0, p.size);
    p.partial = p.dir && (flags & 4);
    Volume::seen(p, h);
    n = &(v.items[key] = std::move(p));
  }
  if (identity) n->identity.assign(static_cast<const char*>(identity), identityLen);
  // Set from the flag in both directions: converting without it leaves the item out of sync, even
  // one that was a placeholder in sync before.
  n->inSync = flags & CF_CONVERT_FLAG_MARK_IN_SYNC;
  if ((flags & CF_CONVERT_FLAG_DEHYDRATE) && !n->dir) {
    HANDLE wr = Volume::writer(path);
    // Forgotten even if no writer can be had: the old bytes may then stay on disk, but they no
    // longer count and are fetched again before a read.
    n->have = Ranges{};
    if (wr != INVALID_HANDLE_VALUE) {
      Volume::empty(wr, n->size);
      Volume::seen(*n, wr);
      ::CloseHandle(wr);
    }
  }
  if (usn) *usn = v.nextKey++;
  return S_OK;
}

EXPORT HRESULT CfRevertPlaceholder(HANDLE h, CF_REVERT_FLAGS, OVERLAPPED*) {
  Volume& v = vol();
  std::unique_lock lk(v.mu);
  FileKey key;
  Placeholder* n = nullptr;
  if (HRESULT hr = v.target(h, rules::MayWrite, n, &key)) return hr;
  // All content must be here before the record goes, since nothing could fetch the rest for a
  // plain file. When this fails, the item stays a placeholder. The record is erased by key because
  // the wait inside makes `n` stale.
  if (DWORD e = v.hydrate(lk, pathOf(h), h, ::GetCurrentProcessId(), true)) return HRESULT_FROM_WIN32(e);
  v.items.erase(key);
  return S_OK;
}

// --- the test hooks (standin.h) ---
//
// They act on the process that loaded the stand-in, or, after StandinAttach(pid), on the program
// with that process id (the client a test started): its stand-in takes them over a named pipe.
namespace {


DWORD localRead(LPCWSTR path) {
  Volume& v = vol();
  std::unique_lock lk(v.mu);
  return v.hydrate(lk, fullPath(w(path)), nullptr, kExplorerPid, false);
}

DWORD localBrowse(LPCWSTR dir) {
  Volume& v = vol();
  std::unique_lock lk(v.mu);
  return v.populate(lk, fullPath(w(dir)));
}

DWORD localDelete(LPCWSTR path) {
  Volume& v = vol();
  std::unique_lock lk(v.mu);
  std::wstring p = fullPath(w(path));
  bool dir = isDir(p);
  if (DWORD e = v.approve(lk, p, CF_CALLBACK_TYPE_NOTIFY_DELETE, L"", dir ? CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY : 0))
    return e;
  // The key must be read before the removal, as a removed path has no identity to ask for. It is
  // read after the approval because the lock was free while the provider thought about it.
  FileKey k = keyOfPath(p);
  if (!removeTree(p)) return ::GetLastError();
  v.items.erase(k);
  return 0;
}

DWORD localRename(LPCWSTR from, LPCWSTR to) {
  Volume& v = vol();
  std::unique_lock lk(v.mu);
  std::wstring a = fullPath(w(from)), b = fullPath(w(to));
  Root* r = v.rootOfPath(a);
  DWORD flags = CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE | (isDir(a) ? CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY : 0);
  if (r && v.rootOfPath(b) == r) flags |= CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE;
  if (DWORD e = v.approve(lk, a, CF_CALLBACK_TYPE_NOTIFY_RENAME, b, flags)) return e;
  // A move within a volume keeps the file's identity, so the placeholder's record needs no change.
  // With no flags given, an existing target makes the move fail.
  return ::MoveFileExW(a.c_str(), b.c_str(), 0) ? 0 : ::GetLastError();
}

DWORD localPin(LPCWSTR path, CF_PIN_STATE state) {
  Volume& v = vol();
  std::lock_guard l(v.mu);
  std::wstring p = fullPath(w(path));
  if (!v.placeholderAt(p)) return ERROR_NOT_A_CLOUD_FILE;
  pinTree(v, p, state, true, CF_PIN_STATE_UNSPECIFIED);
  // The platform shows the state as an attribute: watchers hear of it as a change of attributes.
  HANDLE h = ::CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::FILETIME c, a, wr;
    if (::GetFileTime(h, &c, &a, &wr)) ::SetFileTime(h, &c, &a, &wr);
    ::CloseHandle(h);
  }
  return 0;
}

DWORD localAttributes(LPCWSTR path) {
  Volume& v = vol();
  std::lock_guard l(v.mu);
  std::wstring p = fullPath(w(path));
  ::DWORD a = ::GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return a;
  Placeholder* n = v.placeholderAt(p);
  if (!n) return a;
  // FILE_ATTRIBUTE_NORMAL is valid only on its own, so it goes before the placeholder's attributes
  // are added.
  a &= ~::DWORD(FILE_ATTRIBUTE_NORMAL);
  return a | rules::PlaceholderAttributes(n->dir, n->partial, n->hydrated(), n->have.bytes(), n->pin);
}

std::string localBroken() {
  Volume& v = vol();
  std::lock_guard l(v.mu);
  std::string all;
  for (auto& b : v.broken) all += b + "\n";
  // Reading empties the list, so each broken rule is reported once, on a line of its own.
  v.broken.clear();
  return all;
}

void localTimeout(DWORD ms) {
  Volume& v = vol();
  std::lock_guard l(v.mu);
  // Counts for requests made from now on and for deadlines that a later answer moves; a request
  // already waiting keeps the deadline it has.
  v.timeout = std::chrono::milliseconds(ms);
}


std::wstring pipeName(DWORD pid) { return L"\\\\.\\pipe\\klq-cldapi-standin-" + std::to_wstring(pid); }

std::atomic<DWORD> remotePid{0};

// A request: the hook's letter, two paths and a number, tab-separated; the answer: a DWORD and text.
std::string serve(const std::wstring& req) {
  std::vector<std::wstring> f;
  for (size_t at = 0;;) {
    size_t tab = req.find(L'\t', at);
    f.push_back(req.substr(at, tab == req.npos ? req.npos : tab - at));
    if (tab == req.npos) break;
    at = tab + 1;
  }
  // Fields that were not sent become empty strings, so the four can be used without checks. A
  // rename arrives as N, the old path, the new path and 0. Splitting at tabs works because a
  // Windows file name cannot hold one.
  f.resize(4);
  LPCWSTR a = u(f[1].c_str()), b = u(f[2].c_str());
  DWORD n = DWORD(std::wcstoul(f[3].c_str(), nullptr, 10)), rc = 0;
  std::string text;
  switch (f[0].empty() ? L'?' : f[0][0]) {
    case L'R': rc = localRead(a); break;
    case L'O': rc = localBrowse(a); break;
    case L'D': rc = localDelete(a); break;
    case L'N': rc = localRename(a, b); break;
    case L'P': rc = localPin(a, CF_PIN_STATE(n)); break;
    case L'A': rc = localAttributes(a); break;
    case L'B': text = localBroken(); break;
    case L'T': localTimeout(n); break;
    default: rc = ERROR_INVALID_PARAMETER;
  }
  std::string out(sizeof(rc), '\0');
  std::memcpy(out.data(), &rc, sizeof(rc));
  return out + text;
}

// The pipe that the hooks of other processes reach this one's stand-in through.
void listen() {
  static std::once_flag once;
  // Called at every connect with mu held, so it only starts a thread, and does that once per
  // process. The pipe's name carries the process id, which is how the attached side finds it.
  std::call_once(once, [] {
    std::thread([] {
      std::wstring name = pipeName(::GetCurrentProcessId());
      for (;;) {
        HANDLE p = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                      PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
        if (p == INVALID_HANDLE_VALUE) return;
        // A client may connect between the creation of the pipe and this call.
        // ERROR_PIPE_CONNECTED says so and counts as success.
        if (!::ConnectNamedPipe(p, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
          ::CloseHandle(p);
          continue;
        }
        // Each request has a thread of its own, as a hook can wait a long time for the provider.
        // Meanwhile the next pipe instance is already open for others, which may bring the very
        // call that a test needs to go on.
        std::thread([p] {
          std::wstring req(32768, L'\0');
          ::DWORD got = 0;
          if (::ReadFile(p, req.data(), ::DWORD(req.size() * 2), &got, nullptr)) {
            // The pipe works in messages, so one read takes one whole request. The count is in
            // bytes and the text has 16-bit units, hence the half.
            req.resize(got / 2);
            std::string out = serve(req);
            ::DWORD put = 0;
            ::WriteFile(p, out.data(), ::DWORD(out.size()), &put, nullptr);
            ::FlushFileBuffers(p);
          }
          ::DisconnectNamedPipe(p);
          ::CloseHandle(p);
        }).detach();
      }
    }).detach();
  });
}

// Sends a hook to the attached process; its answer, or the pipe's error as the DWORD.
std::string remote(wchar_t op, LPCWSTR a, LPCWSTR b, DWORD n) {
  std::wstring req = std::wstring(1, op) + L"\t" + (a ? w(a) : L"") + L"\t" + (b ? w(b) : L"") + L"\t" + std::to_wstring(n);
  std::string out(1 << 20, '\0');
  ::DWORD got = 0;
  std::wstring name = pipeName(remotePid);
  if (!::CallNamedPipeW(name.c_str(), req.data(), ::DWORD(req.size() * 2), out.data(), ::DWORD(out.size()), &got,
                        NMPWAIT_WAIT_FOREVER) ||
      got < sizeof(DWORD)) {
    // A failed call is packed like an answer, the error in the first four bytes and no text. The
    // callers therefore need no second path, and code() always finds its four bytes.
    DWORD err = ::GetLastError();
    std::string e(sizeof(err), '\0');
    std::memcpy(e.data(), &err, sizeof(err));
    return e;
  }
  out.resize(got);
  return out;
}
DWORD code(const std::string& answer) {
  DWORD rc = 0;
  std::memcpy(&rc, answer.data(), sizeof(rc));
  return rc;
}

}  // namespace

EXPORT void StandinAttach(DWORD pid) { remotePid = pid; }
EXPORT DWORD StandinRead(LPCWSTR path) { return remotePid ? code(remote(L'R', path, nullptr, 0)) : localRead(path); }
EXPORT DWORD StandinBrowse(LPCWSTR dir) { return remotePid ? code(remote(L'O', dir, nullptr, 0)) : localBrowse(dir); }
EXPORT DWORD StandinDelete(LPCWSTR path) {
  return remotePid ? code(remote(L'D', path, nullptr, 0)) : localDelete(path);
}
EXPORT DWORD StandinRename(LPCWSTR from, LPCWSTR to) {
  return remotePid ? code(remote(L'N', from, to, 0)) : localRename(from, to);
}
EXPORT DWORD StandinPin(LPCWSTR path, CF_PIN_STATE state) {
  return remotePid ? code(remote(L'P', path, nullptr, state)) : localPin(path, state);
}
EXPORT DWORD StandinAttributes(LPCWSTR path) {
  return remotePid ? code(remote(L'A', path, nullptr, 0)) : localAttributes(path);
}
EXPORT DWORD StandinBroken(char* buf, DWORD len) {
  static std::mutex mu;
  static std::string pending;  // taken from the process, not yet handed to the caller
  std::lock_guard l(mu);
  pending += remotePid ? remote(L'B', nullptr, nullptr, 0).substr(sizeof(DWORD)) : localBroken();
  DWORD n = DWORD(pending.size());
  // The text leaves `pending` only when it fits. A caller can ask with a null buffer for the
  // length and call again with enough room, and nothing is lost between the two although the
  // process has already cleared its own list. No terminator is written.
  if (buf && len >= n) {
    std::memcpy(buf, pending.data(), n);
    pending.clear();
  }
  return n;
}
EXPORT void StandinTimeout(DWORD ms) {
  if (remotePid) (void)remote(L'T', nullptr, nullptr, ms);
  else localTimeout(ms);
}

// --- the platform's filter, for the process that loaded the stand-in ---
//
// On Windows the placeholders' states show in every program's file calls: their attributes, a
// read that hydrates first, a delete or rename that waits for the provider. Wine keeps no such
// attributes and calls no provider, so the stand-in plays the filter for the calls of the program
// that loaded it (winsys::Real's kernel32 calls go through the program's import table, whose
// entries for these functions are pointed here). Other programs meet the hooks instead.
namespace {

// The real functions, kept so that the replacements below can call on. redirect fills each one
// before it points an import at the replacement, so a replacement never runs with its entry null.
struct Kernel32 {
  decltype(&::GetFileAttributesW) GetFileAttributesW = nullptr;
  decltype(&::GetFileInformationByHandle) GetFileInformationByHandle = nullptr;
  decltype(&::FindFirstFileW) FindFirstFileW = nullptr;
  decltype(&::FindNextFileW) FindNextFileW = nullptr;
  decltype(&::FindClose) FindClose = nullptr;
  decltype(&::ReadFile) ReadFile = nullptr;
  decltype(&::DeleteFileW) DeleteFileW = nullptr;
  decltype(&::RemoveDirectoryW) RemoveDirectoryW = nullptr;
  decltype(&::MoveFileExW) MoveFileExW = nullptr;
} k32;

// Separate from the Volume's mutex and never held together with it: the functions below let go of
// this one before they ask for attributes, or take it only afterwards. Keep it so, and the two
// cannot block each other.
std::mutex findMu;
std::map<HANDLE, std::wstring> finds;  // search handle → its folder

// The attributes Windows shows for an item with wine's attributes `a`.
::DWORD shown(Volume& v, const std::wstring& path, ::DWORD a, HANDLE h = nullptr) {
  if (a == INVALID_FILE_ATTRIBUTES) return a;
  std::lock_guard l(v.mu);
  // Without a root nothing can be a placeholder, and the program's calls pass through as they are.
  // With a handle the path is not needed and may be empty.
  if (v.roots.empty() || (!h && !v.rootOfPath(path))) return a;
  Placeholder* n = h ? v.placeholder(h) : v.placeholderAt(path);
  if (!n) return a;
  a &= ~::DWORD(FILE_ATTRIBUTE_NORMAL);
  return a | rules::PlaceholderAttributes(n->dir, n->partial, n->hydrated(), n->have.bytes(), n->pin);
}

::DWORD WINAPI getFileAttributes(const wchar_t* name) {
  ::DWORD a = k32.GetFileAttributesW(name);
  if (a == INVALID_FILE_ATTRIBUTES) return a;
  return shown(vol(), fullPath(name), a);
}

WINBOOL WINAPI getFileInformation(HANDLE h, ::LPBY_HANDLE_FILE_INFORMATION info) {
  if (!k32.GetFileInformationByHandle(h, info)) return FALSE;
  info->dwFileAttributes = shown(vol(), L"", info->dwFileAttributes, h);
  return TRUE;
}

void showFound(const std::wstring& dir, ::WIN32_FIND_DATAW* d) {
  std::wstring n = d->cFileName;
  if (n == L"." || n == L"..") return;
  d->dwFileAttributes = shown(vol(), dir + L"\\" + n, d->dwFileAttributes);
}

HANDLE WINAPI findFirst(const wchar_t* pattern, ::LPWIN32_FIND_DATAW d) {
  HANDLE f = k32.FindFirstFileW(pattern, d);
  if (f == INVALID_HANDLE_VALUE) return f;
  std::wstring p = fullPath(pattern);
  // The pattern's last part is cut off: "C:\Cloud\*" gives "C:\Cloud". It is kept with the search
  // handle because FindNextFileW hands out bare names, and a placeholder is looked up by its full
  // path.
  std::wstring dir = p.substr(0, p.rfind(L'\\'));
  showFound(dir, d);
  std::lock_guard l(findMu);
  finds[f] = dir;
  return f;
}

WINBOOL WINAPI findNext(HANDLE f, ::LPWIN32_FIND_DATAW d) {
  if (!k32.FindNextFileW(f, d)) return FALSE;
  std::wstring dir;
  {
    std::lock_guard l(findMu);
    if (auto it = finds.find(f); it != finds.end()) dir = it->second;
  }
  if (!dir.empty()) showFound(dir, d);
  return TRUE;
}

WINBOOL WINAPI findClose(HANDLE f) {
  {
    std::lock_guard l(findMu);
    // Forgotten before the real close: afterwards the system may give the same handle value to a
    // new search on another thread, whose entry would then be erased.
    finds.erase(f);
  }
  return k32.FindClose(f);
}

// A read of content that is not here hydrates the file first (the FULL policy).
WINBOOL WINAPI readFile(HANDLE h, void* buf, ::DWORD len, ::DWORD* got, ::LPOVERLAPPED ov) {
  Volume& v = vol();
  {
    std::unique_lock lk(v.mu);
    Placeholder* n = v.roots.empty() ? nullptr : v.placeholder(h);
    if (n && !n->hydrated()) {
      // The read counts as this process's own and as implicit, so a provider that blocked such
      // reads at connect gets the error here. The lock ends with this block, before the real read,
      // so a slow read does not hold up the provider's answers.
      if (DWORD e = v.hydrate(lk, pathOf(h), h, ::GetCurrentProcessId(), false)) {
        ::SetLastError(e);
        return FALSE;
      }
    }
  }
  return k32.ReadFile(h, buf, len, got, ov);
}

// Deletes and renames of placeholders wait for the provider's approval.
DWORD approved(const std::wstring& path, CF_CALLBACK_TYPE type, const std::wstring& target, DWORD flags) {
  Volume& v = vol();
  std::unique_lock lk(v.mu);
  // 0 means "go ahead". Paths outside every root never reach the provider.
  if (v.roots.empty() || !v.rootOfPath(path)) return 0;
  return v.approve(lk, path, type, target, flags, ::GetCurrentProcessId());
}

WINBOOL WINAPI deleteFile(const wchar_t* name) {
  if (DWORD e = approved(fullPath(name), CF_CALLBACK_TYPE_NOTIFY_DELETE, L"", 0)) {
    ::SetLastError(e);
    return FALSE;
  }
  return k32.DeleteFileW(name);
}

WINBOOL WINAPI removeDirectory(const wchar_t* name) {
  if (DWORD e = approved(fullPath(name), CF_CALLBACK_TYPE_NOTIFY_DELETE, L"", CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY)) {
    ::SetLastError(e);
    return FALSE;
  }
  return k32.RemoveDirectoryW(name);
}

DWORD renameFlags(Volume& v, const std::wstring& a, const std::wstring& b) {
  // Takes the lock for itself and gives it back. It must run before approved, which locks the same
  // mutex; as an argument of that call it does.
  std::lock_guard l(v.mu);
  Root* r = v.rootOfPath(a);
  DWORD flags = CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE | (isDir(a) ? CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY : 0);
  if (r && v.rootOfPath(b) == r) flags |= CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE;
  return flags;
}

WINBOOL WINAPI moveFile(const wchar_t* from, const wchar_t* to, ::DWORD how) {
  std::wstring a = fullPath(from), b = to ? fullPath(to) : L"";
  if (DWORD e = approved(a, CF_CALLBACK_TYPE_NOTIFY_RENAME, b, renameFlags(vol(), a, b))) {
    ::SetLastError(e);
    return FALSE;
  }
  return k32.MoveFileExW(from, to, how);
}

// Points the program's import entries for `name` at `mine`; `orig` gets kernel32's function.
template <class Fn>
void redirect(HMODULE exe, const char* name, Fn mine, Fn* orig) {
  HMODULE k = ::GetModuleHandleW(L"kernel32.dll");
  // Looked up by name in kernel32 itself, so the address is the one that the loader put into the
  // program's import table. A name that is not there leaves everything as it was.
  void* real = reinterpret_cast<void*>(::GetProcAddress(k, name));
  if (!real) return;
  *orig = reinterpret_cast<Fn>(real);
  auto* base = reinterpret_cast<BYTE*>(exe);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  auto& dirEntry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!dirEntry.VirtualAddress) return;
  // Walks the import table of the loaded program: one descriptor for each library, ended by one
  // without a name, and in each a list of function addresses, ended by 0.
  for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dirEntry.VirtualAddress); imp->Name; imp++) {
    for (auto* t = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk); t->u1.Function; t++) {
      if (reinterpret_cast<void*>(t->u1.Function) != real) continue;
      ::DWORD was = 0;
      ::VirtualProtect(&t->u1.Function, sizeof(void*), PAGE_READWRITE, &was);
      t->u1.Function = reinterpret_cast<ULONG_PTR>(reinterpret_cast<void*>(mine));
      ::VirtualProtect(&t->u1.Function, sizeof(void*), was, &was);
    }
  }
}

void filter() {
  HMODULE exe = ::GetModuleHandleW(nullptr);
  redirect(exe, "GetFileAttributesW", &getFileAttributes, &k32.GetFileAttributesW);
  redirect(exe, "GetFileInformationByHandle", &getFileInformation, &k32.GetFileInformationByHandle);
  redirect(exe, "FindFirstFileW", &findFirst, &k32.FindFirstFileW);
  redirect(exe, "FindNextFileW", &findNext, &k32.FindNextFileW);
  redirect(exe, "FindClose", &findClose, &k32.FindClose);
  redirect(exe, "ReadFile", &readFile, &k32.ReadFile);
  redirect(exe, "DeleteFileW", &deleteFile, &k32.DeleteFileW);
  redirect(exe, "RemoveDirectoryW", &removeDirectory, &k32.RemoveDirectoryW);
  redirect(exe, "MoveFileExW", &moveFile, &k32.MoveFileExW);
}

}  // namespace

}  // namespace klq::winsys

extern "C" WINBOOL WINAPI DllMain(HINSTANCE, ::DWORD reason, void*) {
  // Runs inside the loader, so it only looks up addresses and patches memory. The pipe's thread
  // waits for the first connect.
  if (reason == DLL_PROCESS_ATTACH) klq::winsys::filter();
  return TRUE;
}
