// The engine's Disk operations on the sync root: placeholders made, updated, moved and removed
// with Cloud Files calls, plain files with Win32 calls.
#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/log.h"
#include "provider/internal.h"
#include "tr/tr.h"
#include "winsys/error.h"

namespace klq::provider {

using namespace winsys;
using dc::Entry;
using dc::Local;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kNoShare = 0;
constexpr DWORD kReadDelete = FILE_SHARE_READ | FILE_SHARE_DELETE;
constexpr DWORD kDac = WRITE_DAC;
constexpr DWORD kDacRead = WRITE_DAC | FILE_READ_DATA;
constexpr size_t kBatch = 256;

Error occupied(Error err) {
  if (IsCode(err, ERROR_ALREADY_EXISTS) || IsCode(err, ERROR_FILE_EXISTS)) return dc::ErrNameTaken;
  return err;
}

Error inUse(Error err) {
  if (IsCode(err, ERROR_SHARING_VIOLATION) || IsCode(err, ERROR_LOCK_VIOLATION) ||
      IsCode(err, ERROR_CLOUD_FILE_IN_USE))
    return dc::ErrInUse;
  return err;
}

CF_FS_METADATA meta(const Entry& e) {
  CF_FS_METADATA m{};
  if (e.MTime > 0) {
    int64_t t = fileTime(e.MTime);
    m.BasicInfo.CreationTime = m.BasicInfo.LastAccessTime = m.BasicInfo.LastWriteTime = m.BasicInfo.ChangeTime = t;
  }
  if (e.Dir) {
    m.BasicInfo.FileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  } else {
    m.BasicInfo.FileAttributes = e.Write ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    m.FileSize = e.Size;
  }
  return m;
}

// A placed file opened for reading.
class localFile final : public dc::LocalFile {
 public:
  localFile(std::shared_ptr<Sys> sys, HANDLE h, std::string path) : sys_(std::move(sys)), h_(h), path_(std::move(path)) {}
  ~localFile() override { (void)Close(); }
  Error Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return {};
    HANDLE h = std::exchange(h_, INVALID_HANDLE_VALUE);
    if (!sys_->CloseHandle(h)) return base::Make<PathError>("close", path_, Win32(sys_->GetLastError()));
    return {};
  }
  Result<now> Now() override {
    BY_HANDLE_FILE_INFORMATION fi{};
    if (!sys_->GetFileInformationByHandle(h_, &fi))
      return base::Fail(base::Make<PathError>("stat", path_, Win32(sys_->GetLastError())));
    int64_t wt = int64_t((uint64_t(fi.ftLastWriteTime.dwHighDateTime) << 32) | fi.ftLastWriteTime.dwLowDateTime);
    return now{int64_t((uint64_t(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow), nanosOf(wt)};
  }
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    size_t done = 0;
    while (done < buf.size()) {
      OVERLAPPED ov{};
      int64_t at = offset + int64_t(done);
      ov.Offset = DWORD(uint64_t(at));
      ov.OffsetHigh = DWORD(uint64_t(at) >> 32);
      DWORD want = DWORD(std::min<size_t>(buf.size() - done, 1u << 30)), got = 0;
      if (!sys_->ReadFile(h_, buf.data() + done, want, &got, &ov)) {
        DWORD code = sys_->GetLastError();
        if (code == 38) break;  // ERROR_HANDLE_EOF
        return base::Fail(base::Make<PathError>("read", path_, Win32(code)));
      }
      if (got == 0) break;
      done += got;
    }
    return done;
  }

 private:
  std::shared_ptr<Sys> sys_;
  HANDLE h_;
  std::string path_;
};

}  // namespace

// --- helpers ---

Result<disk::handle> disk::open(const std::string& path, DWORD access, DWORD share) {
  std::u16string p = wide(full(path));
  HANDLE h = sys_->CreateFileW(p.c_str(), access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::Make<PathError>("open", path, Win32(sys_->GetLastError())));
  return handle(sys_.get(), h);
}

Result<DWORD> disk::attrs(const std::string& path) {
  DWORD a = sys_->GetFileAttributesW(wide(full(path)).c_str());
  if (a == INVALID_FILE_ATTRIBUTES)
    return base::Fail(base::Make<PathError>("GetFileAttributes", path, Win32(sys_->GetLastError())));
  return a;
}

Result<disk::mark> disk::info(const handle& h) {
  alignas(8) char buf[4128];
  DWORD got = 0;
  Error err = cfCall("CfGetPlaceholderInfo", [&] {
    return sys_->CfGetPlaceholderInfo(h.get(), CF_PLACEHOLDER_INFO_BASIC, buf, sizeof(buf), &got);
  });
  if (IsCode(err, ERROR_NOT_A_CLOUD_FILE)) return mark{};
  if (err) return base::Fail(err);
  CF_PLACEHOLDER_BASIC_INFO b;
  std::memcpy(&b, buf, offsetof(CF_PLACEHOLDER_BASIC_INFO, FileIdentity));
  size_t fixed = offsetof(CF_PLACEHOLDER_BASIC_INFO, FileIdentity);
  size_t len = std::min<size_t>({b.FileIdentityLength, got > fixed ? got - fixed : 0, 4096});
  mark m;
  m.key = keyOfIdentity(std::string_view(buf + fixed, len));
  m.inSync = b.InSyncState == CF_IN_SYNC_STATE_IN_SYNC;
  m.ours = true;
  return m;
}

Result<disk::mark> disk::marked(const handle& h) {
  auto m = info(h);
  auto eng = engine();
  if (!m || !m->ours || !m->inSync || !eng) return m;
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!sys_->GetFileInformationByHandle(h.get(), &fi))
    return base::Fail(Win32(sys_->GetLastError()));
  if (!(fi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS))) {
    int64_t size = int64_t((uint64_t(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow);
    if (auto want = eng->FileSize(m->key); want && *want != size) m->inSync = false;
  }
  return m;
}

Result<disk::stamped> disk::stamp(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!sys_->GetFileInformationByHandle(h, &fi)) return base::Fail(Win32(sys_->GetLastError()));
  stamped s;
  s.size = int64_t((uint64_t(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow);
  int64_t wt = int64_t((uint64_t(fi.ftLastWriteTime.dwHighDateTime) << 32) | fi.ftLastWriteTime.dwLowDateTime);
  s.mtime = nanosOf(wt);
  s.dir = fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  return s;
}

void disk::writable(const std::string& path, DWORD attributes, bool on) {
  if (!(attributes & FILE_ATTRIBUTE_READONLY)) return;
  DWORD a = (on ? attributes & ~FILE_ATTRIBUTE_READONLY : attributes) & 0x27;
  (void)sys_->SetFileAttributesW(wide(full(path)).c_str(), a ? a : FILE_ATTRIBUTE_NORMAL);  // checked by the caller's next step
}

Error disk::setPin(const handle& h, CF_PIN_STATE state) {
  return cfCall("CfSetPinState", [&] { return sys_->CfSetPinState(h.get(), state, 0, nullptr); });
}

// --- the Disk operations ---

Error disk::Adopt(const std::string& path, const Entry& ent, const Local& seen) {
  auto h = open(path, kDacRead, kReadDelete);
  if (!h) return inUse(h.error());
  KLQ_TRY_ASSIGN(stamped s, stamp(h->get()));
  if (s.dir != ent.Dir || (!s.dir && (s.size != seen.Size || s.mtime != seen.MTime))) return dc::ErrInUse;
  KLQ_TRY_ASSIGN(mark m, info(*h));
  std::string id = identityOf(ent.Key);
  Error err;
  if (m.ours) {
    err = cfCall("CfUpdatePlaceholder", [&] {
      return sys_->CfUpdatePlaceholder(h->get(), nullptr, id.data(), DWORD(id.size()), nullptr, 0,
                                       CF_UPDATE_FLAG_MARK_IN_SYNC, nullptr, nullptr);
    });
  } else {
    err = cfCall("CfConvertToPlaceholder", [&] {
      return sys_->CfConvertToPlaceholder(h->get(), id.data(), DWORD(id.size()), CF_CONVERT_FLAG_MARK_IN_SYNC, nullptr,
                                          nullptr);
    });
  }
  if (err) {
    base::Logf("mark %s as sent: %v", path, err);
    return inUse(err);
  }
  if (!ent.Dir) look({path});
  return {};
}

Error disk::Aside(const std::string& path, const std::string& to) {
  KLQ_TRY_ASSIGN(DWORD a, attrs(path));
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) writable(path, a, true);
  KLQ_TRY(Move(path, to));
  base::Logf("%s is kept as %s", path, to);
  if (auto h = open(to, kDacRead, kReadDelete)) {
    if (auto m = info(*h); m && m->ours) {
      if (Error err = cfCall("CfRevertPlaceholder", [&] { return sys_->CfRevertPlaceholder(h->get(), 0, nullptr); }))
        base::Logf("revert %s: %v", to, err);
    }
  }
  return {};
}

std::vector<Error> disk::Create(const std::string& dir, const std::vector<Entry>& ents) {
  std::vector<Error> out(ents.size());
  std::string base = full(dir);
  if (!base::ValidUtf8(base) || base.find('\0') != std::string::npos) {
    Error err = base::Make<PathError>("create", dir, Win32(ERROR_INVALID_PARAMETER));
    for (auto& e : out) e = err;
    return out;
  }
  std::u16string wbase = wide(base);
  for (size_t at = 0; at < ents.size(); at += kBatch) {
    size_t n = std::min(kBatch, ents.size() - at);
    std::vector<std::u16string> names(n);
    std::vector<std::string> ids(n);
    std::vector<CF_PLACEHOLDER_CREATE_INFO> infos(n);
    for (size_t j = 0; j < n; j++) {
      const Entry& e = ents[at + j];
      names[j] = e.Name.find('\0') == std::string::npos ? wide(e.Name) : u"_";
      ids[j] = identityOf(e.Key);
      CF_PLACEHOLDER_CREATE_INFO& i = infos[j];
      i.RelativeFileName = names[j].c_str();
      i.FsMetadata = meta(e);
      i.FileIdentity = ids[j].data();
      i.FileIdentityLength = DWORD(ids[j].size());
      i.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC |
                (e.Dir && !e.Lazy ? CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION : 0);
    }
    DWORD processed = 0;
    Error call = cfCall("CfCreatePlaceholders", [&] {
      return sys_->CfCreatePlaceholders(wbase.c_str(), infos.data(), DWORD(n), CF_CREATE_FLAG_NONE, &processed);
    });
    for (size_t j = 0; j < n; j++) {
      if (call && j >= processed) out[at + j] = occupied(call);
      else if (infos[j].Result < 0) out[at + j] = occupied(hresult(infos[j].Result));
    }
  }
  return out;
}

Result<std::string> disk::Key(const std::string& path) {
  KLQ_TRY_ASSIGN(handle h, open(path, 0, kShareAll));
  KLQ_TRY_ASSIGN(mark m, info(h));
  return m.key;
}

Result<std::vector<std::string>> disk::List(const std::string& path) {
  std::u16string pattern = wide(full(path) + "\\*");
  WIN32_FIND_DATAW d{};
  HANDLE f = sys_->FindFirstFileW(pattern.c_str(), &d);
  std::vector<std::string> out;
  if (f == INVALID_HANDLE_VALUE) {
    DWORD code = sys_->GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return out;
    return base::Fail(base::Make<PathError>("open", path, Win32(code)));
  }
  for (;;) {
    std::u16string_view name(d.cFileName);
    if (name != u"." && name != u"..") out.push_back(base::ToUtf8(name));
    if (!sys_->FindNextFileW(f, &d)) {
      DWORD code = sys_->GetLastError();
      (void)sys_->FindClose(f);  // a search handle has nothing to flush
      if (code == ERROR_NO_MORE_FILES) return out;
      return base::Fail(base::Make<PathError>("readdir", path, Win32(code)));
    }
  }
}

Error disk::Move(const std::string& from, const std::string& to) { return doMove(from, to); }

Error disk::doMove(const std::string& from, const std::string& to) {
  std::u16string a = wide(full(from)), b = wide(full(to));
  bool inSync = false;
  if (auto h = open(from, 0, kShareAll)) {
    auto m = marked(*h);
    inSync = m && m->ours && m->inSync;
  }
  if (!sys_->MoveFileExW(a.c_str(), b.c_str(), 0))
    return occupied(base::Make<PathError>("move", from, Win32(sys_->GetLastError())));
  if (inSync) {
    if (auto h = open(to, kDac, kShareAll))
      (void)cfCall("CfSetInSyncState", [&] {
        return sys_->CfSetInSyncState(h->get(), CF_IN_SYNC_STATE_IN_SYNC, 0, nullptr);
      });  // the next Stat tells the engine either way
  }
  return {};
}

Result<std::unique_ptr<dc::LocalFile>> disk::Open(const std::string& path) {
  KLQ_TRY_ASSIGN(DWORD a, attrs(path));
  if (a & FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS) {
    auto h = open(path, kDac, kShareAll);
    if (!h) return base::Fail(inUse(h.error()));
    if (Error err = cfCall("CfHydratePlaceholder",
                           [&] { return sys_->CfHydratePlaceholder(h->get(), 0, -1, 0, nullptr); }))
      return base::Fail(inUse(err));
  }
  HANDLE h = sys_->CreateFileW(wide(full(path)).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return base::Fail(inUse(base::Make<PathError>("open", path, Win32(sys_->GetLastError()))));
  return std::unique_ptr<dc::LocalFile>(std::make_unique<localFile>(sys_, h, path));
}

Error disk::Remove(const std::string& path) {
  KLQ_TRY_ASSIGN(DWORD a, attrs(path));
  std::u16string p = wide(full(path));
  if (a & FILE_ATTRIBUTE_DIRECTORY) {
    if (sys_->RemoveDirectoryW(p.c_str())) return {};
    DWORD code = sys_->GetLastError();
    if (code == ERROR_DIR_NOT_EMPTY) return dc::ErrOwnFiles;
    return base::Make<PathError>("remove", path, Win32(code));
  }
  {
    KLQ_TRY_ASSIGN(handle h, open(path, 0, kShareAll));
    KLQ_TRY_ASSIGN(mark m, marked(h));
    if (!m.ours || !m.inSync) return dc::ErrChangedHere;
  }
  writable(path, a, true);
  if (!sys_->DeleteFileW(p.c_str())) {
    DWORD code = sys_->GetLastError();
    writable(path, a, false);
    return base::Make<PathError>("remove", path, Win32(code));
  }
  return {};
}

Error disk::SetWrite(const std::string& path, bool write) {
  KLQ_TRY_ASSIGN(DWORD a, attrs(path));
  DWORD v = (a & 0x180026) | (write ? 0 : FILE_ATTRIBUTE_READONLY);
  if (!sys_->SetFileAttributesW(wide(full(path)).c_str(), v ? v : FILE_ATTRIBUTE_NORMAL))
    return base::Make<PathError>("chmod", path, Win32(sys_->GetLastError()));
  return {};
}

Error disk::Sleep(const std::string& path) {
  KLQ_TRY_ASSIGN(DWORD a, attrs(path));
  if (a & FILE_ATTRIBUTE_PINNED) return tr::Error("папка хранится на этом компьютере");
  KLQ_TRY_ASSIGN(handle h, open(path, kDac, kShareAll));
  return cfCall("CfUpdatePlaceholder", [&] {
    return sys_->CfUpdatePlaceholder(h.get(), nullptr, nullptr, 0, nullptr, 0,
                                     CF_UPDATE_FLAG_MARK_IN_SYNC | CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION, nullptr,
                                     nullptr);
  });
}

Result<Local> disk::Stat(const std::string& path) {
  Local l;
  KLQ_TRY_ASSIGN(handle h, open(path, 0, kShareAll));
  auto s = stamp(h.get());
  if (!s) return base::Fail(s.error());
  l.Size = s->size;
  l.MTime = s->mtime;
  l.Dir = s->dir;
  auto a = attrs(path);
  if (!a) return base::Fail(a.error());
  l.Here = l.Dir || !(*a & FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS);
  if (l.Dir) l.Size = l.MTime = 0;
  auto m = marked(h);
  if (m) {
    l.Key = m->key;
    l.InSync = m->inSync;
    l.Ours = m->ours;
  }
  if (!m) return base::Fail(m.error());
  if (path.empty()) return l;
  if (l.Ours && !l.InSync && l.Here && !l.Dir) {
    if (auto again = info(h); again && again->inSync) {
      auto w = open(path, kDac, kShareAll);
      Error err = w ? cfCall("CfSetInSyncState",
                             [&] { return sys_->CfSetInSyncState(w->get(), CF_IN_SYNC_STATE_NOT_IN_SYNC, 0, nullptr); })
                    : w.error();
      if (err) base::Logf("mark %s as changed: %v", path, err);
    }
  }
  if (l.Ours && !l.InSync && !l.Here) {
    alignas(8) char buf[4160];
    DWORD got = 0;
    if (!cfCall("CfGetPlaceholderInfo", [&] {
          return sys_->CfGetPlaceholderInfo(h.get(), CF_PLACEHOLDER_INFO_STANDARD, buf, sizeof(buf), &got);
        })) {
      CF_PLACEHOLDER_STANDARD_INFO si;
      std::memcpy(&si, buf, offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity));
      l.Untouched = si.ModifiedDataSize == 0;
    }
  }
  WIN32_FIND_DATAW d{};
  HANDLE f = sys_->FindFirstFileW(wide(full(path)).c_str(), &d);
  if (f != INVALID_HANDLE_VALUE) {
    l.Name = base::ToUtf8(std::u16string_view(d.cFileName));
    (void)sys_->FindClose(f);  // a search handle has nothing to flush
  }
  return l;
}

Error disk::Update(const std::string& path, const Entry& ent) {
  KLQ_TRY_ASSIGN(handle h, open(path, kDacRead, kNoShare));
  KLQ_TRY_ASSIGN(mark m, marked(h));
  if (!m.ours || !m.inSync) return dc::ErrChangedHere;
  KLQ_TRY_ASSIGN(DWORD a, attrs(path));
  bool pinned = a & FILE_ATTRIBUTE_PINNED;
  if (pinned) KLQ_TRY(setPin(h, CF_PIN_STATE_UNSPECIFIED));
  CF_FS_METADATA md = meta(ent);
  std::string id = identityOf(ent.Key);
  Error err = cfCall("CfUpdatePlaceholder", [&] {
    return sys_->CfUpdatePlaceholder(h.get(), &md, id.data(), DWORD(id.size()), nullptr, 0,
                                     CF_UPDATE_FLAG_VERIFY_IN_SYNC | CF_UPDATE_FLAG_MARK_IN_SYNC |
                                         CF_UPDATE_FLAG_DEHYDRATE,
                                     nullptr, nullptr);
  });
  if (pinned)
    if (Error perr = setPin(h, CF_PIN_STATE_PINNED)) base::Logf("pin %s: %v", path, perr);
  if (IsCode(err, ERROR_CLOUD_FILE_NOT_IN_SYNC)) return dc::ErrChangedHere;
  return err;
}

}  // namespace klq::provider
