// Beside the sync pass: the folder watcher that tells the engine what changed, the keepers that
// carry out "keep on this device" and "free up space", the listing of on-demand folders, and the
// approval of deletes and renames made in Explorer.
#include <cstring>
#include <map>

#include "base/format.h"
#include "base/log.h"
#include "deskclient/api.h"
#include "provider/internal.h"
#include "winsys/error.h"

namespace klq::provider {

using namespace winsys;
using namespace std::chrono_literals;

namespace {
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kWatchFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr size_t kWatchBuffer = 65536;

std::string slashed(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}
}  // namespace

// --- the watcher ---

void disk::watch() {
  // Backup semantics are what lets CreateFileW open a directory at all. Sharing everything, delete
  // included, keeps the long-lived handle from blocking other programs in the folder.
  HANDLE h = sys_->CreateFileW(wide(full("")).c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    base::Logf("watch: %v", Win32(sys_->GetLastError()));
    return;
  }
  {
    std::lock_guard l(watchMu_);
    // Tested under the same lock that guards watching_, so a handle is not stored once
    // cancellation is visible here; this thread then closes it itself.
    if (ctx_.Done()) {
      sys_->CloseHandle(h);
      return;
    }
    watching_ = h;
  }
  // watching_ decides who owns the handle: whoever finds it there clears the field and closes it
  // under watchMu_. If the field no longer holds h, the handle was taken over already, and closing
  // it again could hit an unrelated handle that reuses the value.
  struct closing {
    disk& d;
    HANDLE h;
    ~closing() {
      std::lock_guard l(d.watchMu_);
      if (d.watching_ == h) {
        d.watching_ = nullptr;
        d.sys_->CloseHandle(h);
      }
    }
  } owned{*this, h};
  // A vector of uint32_t gives the DWORD alignment that ReadDirectoryChangesW demands; 65536 / 4
  // is 16384 elements, again 65536 bytes.
  std::vector<uint32_t> buf(kWatchBuffer / 4);
  while (!ctx_.Done()) {
    DWORD got = 0;
    if (!sys_->ReadDirectoryChangesW(h, buf.data(), DWORD(kWatchBuffer), TRUE, kWatchFilter, &got, nullptr,
                                     nullptr)) {
      DWORD code = sys_->GetLastError();
      // Some versions report an overflow as this failure instead of 0 bytes.
      if (code == ERROR_NOTIFY_ENUM_DIR) {
        overflowed();
        continue;
      }
      if (ctx_.Done()) return;  // the disconnect closed the handle
      base::Logf("watch: %v", Win32(code));
      return;
    }
    // A read that returns after the disconnect reports to nobody: the engine may be gone.
    if (ctx_.Done()) return;
    // Success with 0 bytes means that more changed than the buffer could hold, and the names are
    // lost.
    if (got == 0) {
      overflowed();
      continue;
    }
    std::vector<std::string> touched, came;
    const char* base = reinterpret_cast<const char*>(buf.data());
    // Each record starts with three DWORDs (next offset, action, name length), hence the 12 bytes;
    // the loop ends when fewer than that remain.
    for (size_t at = 0; at + 12 <= got;) {
      FILE_NOTIFY_INFORMATION fni;
      std::memcpy(&fni, base + at, 12);
      // FileNameLength counts bytes and the name has no terminator: a length of 10 gives 5 UTF-16
      // units. The cap at what is left of the read keeps the copy inside the received data.
      size_t units = std::min<size_t>(fni.FileNameLength, got - at - 12) / 2;
      std::u16string name(units, u'\0');
      std::memcpy(name.data(), base + at + 12, units * 2);
      std::string path = slashed(base::ToUtf8(name));
      touched.push_back(path);
      if (fni.Action == FILE_ACTION_ADDED || fni.Action == FILE_ACTION_RENAMED_NEW_NAME) came.push_back(path);
      // The offset is relative to the current record, and 0 marks the last one. Without this test
      // the loop would parse the same record forever.
      if (fni.NextEntryOffset == 0) break;
      at += fni.NextEntryOffset;
    }
    {
      base::Lock l(mu_);
      todo_.insert(touched.begin(), touched.end());
    }
    kick();
    if (auto eng = engine()) {
      eng->Touch(touched);
      eng->Came(came);
    }
  }
}

// Stands in for the lost names: all paths the engine knows go to the keepers, and the engine is
// told that anything may have changed. Without an engine only the wake-up remains.
void disk::overflowed() {
  auto eng = engine();
  {
    base::Lock l(mu_);
    if (eng)
      for (auto& p : eng->Paths()) todo_.insert(p);
  }
  kick();
  if (eng) eng->TouchAll();
}

// --- the keepers ---

void disk::look(const std::vector<std::string>& paths) {
  std::map<std::string, bool> pinned;
  for (const std::string& p : paths) {
    size_t cut = p.rfind('/');
    if (cut == std::string::npos) continue;
    std::string parent = p.substr(0, cut);
    auto it = pinned.find(parent);
    if (it == pinned.end()) {
      auto a = attrs(parent);
      it = pinned.emplace(parent, a && (*a & FILE_ATTRIBUTE_PINNED)).first;
    }
    if (!it->second) continue;
    auto a = attrs(p);
    // An explicit choice on the item itself, pinned or unpinned, wins over the folder's.
    if (!a || (*a & (FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_UNPINNED))) continue;
    if (auto h = open(p, WRITE_DAC, kShareAll)) (void)setPin(*h, CF_PIN_STATE_PINNED);  // the keepers look again
  }
  {
    base::Lock l(mu_);
    todo_.insert(paths.begin(), paths.end());
  }
  kick();
}

void disk::keep() {
  while (!ctx_.Done()) {
    if (wake_.Wait(ctx_)) return;
    while (!ctx_.Done()) {
      std::string path;
      bool fromGets = false;
      size_t left = 0;
      {
        base::Lock l(mu_);
        if (!todo_.empty()) {
          path = *todo_.begin();
          todo_.erase(todo_.begin());
        } else if (!gets_.empty()) {
          // Active from the moment it leaves the queue: a change seen before its download starts
          // must not queue it a second time.
          path = *gets_.begin();
          gets_.erase(gets_.begin());
          active_.insert(path);
          fromGets = true;
        } else {
          break;
        }
        left = todo_.size() + gets_.size();
      }
      // Passes the wake-up on before the slow work starts, so that another keeper can take the
      // rest meanwhile.
      if (left) kick();
      // Called with mu_ released, so the hook may ask keeping(), which takes that lock.
      if (fromGets && hooks_.changed) hooks_.changed();
      Error err = settle(path, fromGets);
      if (fromGets) finished(path);
      // A file that has vanished needs nothing more; other failures are handed to the retries.
      if (err && !base::Is(err, base::ErrNotFound)) {
        base::Logf("keep %s: %v", path, err);
        retries().add(path);
      }
    }
  }
}

Error disk::settle(const std::string& path, bool fromGets) {
  KLQ_TRY_ASSIGN(DWORD a, attrs(path));
  if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
  // The recall attribute marks content that must be fetched on reading, so its absence means that
  // the data is on the disk.
  bool here = !(a & FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS);
  if ((a & FILE_ATTRIBUTE_PINNED) && !here) {
    if (!fromGets) {
      base::Lock l(mu_);
      // A change seen while the file downloads (the download's own, for one) asks for nothing more.
      if (!active_.contains(path)) gets_.insert(path);
      return {};
    }
    KLQ_TRY_ASSIGN(handle h, open(path, WRITE_DAC, kShareAll));
    KLQ_TRY_ASSIGN(mark m, info(h));
    if (!m.ours) return {};
    // Offset 0 with length -1 covers the whole file, and without an OVERLAPPED the call blocks
    // this keeper until the download ends.
    return cfCall("CfHydratePlaceholder", [&] { return sys_->CfHydratePlaceholder(h.get(), 0, -1, 0, nullptr); });
  }
  if ((a & FILE_ATTRIBUTE_UNPINNED) && here) {
    // No sharing is asked for, so the open fails while another program uses the file, and keep()
    // then hands the path to the retries.
    KLQ_TRY_ASSIGN(handle h, open(path, WRITE_DAC | FILE_READ_DATA, 0));
    auto m = marked(h);
    // A file with changes not yet in sync keeps its data and returns without an error.
    // VERIFY_IN_SYNC makes the platform test this again as part of the update, so an edit slipping
    // in after this check is not thrown away.
    if (m && m->ours && m->inSync)
      return cfCall("CfUpdatePlaceholder", [&] {
        return sys_->CfUpdatePlaceholder(h.get(), nullptr, nullptr, 0, nullptr, 0,
                                         CF_UPDATE_FLAG_VERIFY_IN_SYNC | CF_UPDATE_FLAG_MARK_IN_SYNC |
                                             CF_UPDATE_FLAG_DEHYDRATE,
                                         nullptr, nullptr);
      });
    return m ? Error{} : m.error();
  }
  return {};
}

// Runs after failed downloads too: a path left in active_ would never be queued for download again
// and would stay in the count of keeping().
void disk::finished(const std::string& path) {
  {
    base::Lock l(mu_);
    active_.erase(path);
  }
  if (hooks_.changed) hooks_.changed();
}

// Waiting and running downloads together. keep() moves a path between the two sets under one lock,
// so a file is not missed during the handover.
int disk::keeping() {
  base::Lock l(mu_);
  return int(gets_.size() + active_.size());
}

// --- listings on demand ---

void disk::onFetchPlaces(const CF_CALLBACK_INFO& info, const CF_CALLBACK_PARAMETERS&) {
  CF_OPERATION_INFO header = op(info, CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS);
  std::string key = keyOf(info);
  bool own = mine(info);
  task(&calls_, [this, header, key, own]() mutable {
    CF_OPERATION_PARAMETERS p{};
    p.ParamSize = kTransferPlaceholdersParamSize;
    if (own) {
      (void)cfExecute(header, p);  // an empty answer; the folder stays on demand
      return;
    }
    auto eng = engine();
    // infos points into the strings of names and ids. All three are sized once before being
    // filled, because a later reallocation could move short strings and leave dangling pointers,
    // and they must live until cfExecute returns.
    std::vector<std::u16string> names;
    std::vector<std::string> ids;
    std::vector<winsys::CF_PLACEHOLDER_CREATE_INFO> infos;
    // The limit makes sure that a slow load ends in an error answer instead of leaving the folder
    // waiting.
    auto [ctx, stop] = clock_.WithTimeout(ctx_, 50s);
    auto [loaded, err] = eng ? eng->Load(ctx, key) : std::pair<dc::Loaded, Error>{{}, dc::ErrNotSynced};
    stop();
    if (err) {
      base::Logf("open folder %s: %v", key, err);
      const auto* s = base::As<dc::StatusError>(err);
      // A status code means that a server did answer, so the request failed as such; any other
      // error is shown as a network problem.
      p.TransferPlaceholders.CompletionStatus =
          s && s->Code != 0 ? STATUS_CLOUD_FILE_UNSUCCESSFUL : STATUS_CLOUD_FILE_NETWORK_UNAVAILABLE;
    } else {
      size_t n = loaded.New.size();
      names.resize(n);
      ids.resize(n);
      infos.resize(n);
      for (size_t i = 0; i < n; i++) {
        const dc::Entry& e = loaded.New[i];
        // RelativeFileName ends at the first NUL, so "a\0b" would appear as "a"; such a name
        // becomes "_" instead.
        names[i] = e.Name.find('\0') == std::string::npos ? wide(e.Name) : u"_";
        ids[i] = identityOf(e.Key);
        auto& c = infos[i];
        c.RelativeFileName = names[i].c_str();
        if (e.MTime > 0) {
          int64_t t = fileTime(e.MTime);
          c.FsMetadata.BasicInfo.CreationTime = c.FsMetadata.BasicInfo.LastAccessTime =
              c.FsMetadata.BasicInfo.LastWriteTime = c.FsMetadata.BasicInfo.ChangeTime = t;
        }
        c.FsMetadata.BasicInfo.FileAttributes =
            e.Dir ? FILE_ATTRIBUTE_DIRECTORY : (e.Write ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY);
        c.FsMetadata.FileSize = e.Dir ? 0 : e.Size;
        c.FileIdentity = ids[i].data();
        c.FileIdentityLength = DWORD(ids[i].size());
        // A folder that isn't lazy is created as already populated, so opening it does not ask for
        // a listing; a lazy one asks on its first opening.
        c.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC |
                  (e.Dir && !e.Lazy ? CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION : 0);
      }
      // A complete, current listing turns further requests for this folder off. A stale one leaves
      // it on demand, so it can be asked for again.
      p.TransferPlaceholders.Flags =
          loaded.Stale ? 0 : CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION;
      if (loaded.More) nudge();
    }
    if (!infos.empty()) {
      p.TransferPlaceholders.PlaceholderTotalCount = LARGE_INTEGER(infos.size());
      p.TransferPlaceholders.PlaceholderCount = DWORD(infos.size());
      p.TransferPlaceholders.PlaceholderArray = infos.data();
    }
    if (Error e = cfExecute(header, p)) base::Logf("give folder %s: %v", key, e);
    // Asked only after the transfer, when it can be seen which items the folder really took.
    if (!infos.empty() && eng) {
      auto lost = eng->Gave(key);
      if (!lost.empty()) {
        base::Logf("folder %s did not take %d items, first %s", key, lost.size(), lost[0]);
        nudge();
      }
    }
  });
}

// --- approval of deletes and renames ---

void disk::onDelete(const CF_CALLBACK_INFO& info, const CF_CALLBACK_PARAMETERS&) {
  // The missing target is what tells allow() that this is a delete; the scope flag has no effect
  // then.
  ack(info, CF_OPERATION_TYPE_ACK_DELETE, std::nullopt, true);
}

void disk::onRename(const CF_CALLBACK_INFO& info, const CF_CALLBACK_PARAMETERS& params) {
  std::string target = params.Rename.TargetPath ? base::ToUtf8(std::u16string_view(params.Rename.TargetPath)) : "";
  ack(info, CF_OPERATION_TYPE_ACK_RENAME, target, params.Rename.Flags & CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE);
}

// Shared answer for deletes and renames. As with listings, the values are copied first and the
// engine is asked in a task, so the callback returns quickly.
void disk::ack(const CF_CALLBACK_INFO& info, CF_OPERATION_TYPE type, std::optional<std::string> target,
               bool inScope) {
  std::string key = keyOf(info);
  CF_OPERATION_INFO header = op(info, type);
  bool own = mine(info);
  std::string path = info.NormalizedPath ? base::ToUtf8(std::u16string_view(info.NormalizedPath)) : "";
  task(&calls_, [this, key, header, own, path, target, inScope]() mutable {
    CF_OPERATION_PARAMETERS p{};
    p.ParamSize = kAckParamSize;
    // A zero status approves, so an operation without a key or made by this process goes through
    // without asking. AckDelete and AckRename are laid out alike in the union, so this one write
    // refuses either.
    if (!key.empty() && !own && !allow(key, path, target, inScope))
      p.AckDelete.CompletionStatus = STATUS_CLOUD_FILE_ACCESS_DENIED;
    if (Error e = cfExecute(header, p)) base::Logf("ack: %v", e);
  });
}

// Turns the request into a departure for the engine to judge: deleted, renamed within the folder,
// or moved out. Without an engine everything is approved. A source path that can't be mapped into
// the folder is refused only if the engine holds that key at that path.
bool disk::allow(const std::string& key, const std::string& path, const std::optional<std::string>& target,
                 bool inScope) {
  auto eng = engine();
  if (!eng) return true;
  auto rel = within(wide(path));
  if (!rel) {
    base::Logf("a path outside the folder: %s", path);
    return !eng->Holds(key, slashed(path));
  }
  if (!target) return eng->Allow(dc::Departure::deleted(key, *rel));
  auto a = attrs(*rel);
  // Unreadable attributes count as not local.
  bool local = a && !(*a & FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS);
  // Compared in lower case, so "\$Recycle.Bin\S-1\x" matches; a move there comes from deleting to
  // the recycle bin.
  bool recycle = base::ToLower(*target).find("\\$recycle.bin\\") != std::string::npos;
  if (inScope) {
    auto to = within(wide(*target));
    // The platform says the target is inside, but it can't be mapped to a relative path, so the
    // engine could not follow the rename.
    if (!to) return false;
    return eng->Allow(dc::Departure::renamed(key, *rel, *to, local));
  }
  return eng->Allow(dc::Departure::movedOut(key, *rel, local, recycle));
}

}  // namespace klq::provider
