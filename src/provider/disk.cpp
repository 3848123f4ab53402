// The provider's record, the registration of the sync root, the connection with its callback
// table, and the helpers the rest of the provider shares.
#include <array>

#include "base/format.h"
#include "base/log.h"
#include "provider/internal.h"
#include "tr/tr.h"
#include "winsys/error.h"

namespace klq::provider {

using namespace winsys;

Error hresult(HRESULT hr) {
  if (hr >= 0) return {};
  auto u = uint32_t(hr);
  if ((u >> 16) == 0x8007) return Win32(u & 0xFFFF);
  return Win32(u);
}

std::string keyOf(const CF_CALLBACK_INFO& info) {
  if (!info.FileIdentity || info.FileIdentityLength == 0 || info.FileIdentityLength > 4096) return {};
  std::string_view id(static_cast<const char*>(info.FileIdentity), info.FileIdentityLength);
  if (!id.starts_with(kIdentityPrefix)) return {};
  return std::string(id.substr(kIdentityPrefix.size()));
}

std::string keyOfIdentity(std::string_view identity) {
  identity = identity.substr(0, 4096);
  if (identity.size() >= kIdentityPrefix.size() && identity.starts_with(kIdentityPrefix))
    return std::string(identity.substr(kIdentityPrefix.size()));
  return std::string(identity);
}

void retryList::add(const std::string& path) {
  base::Lock l(mu_);
  paths_.insert(path);
}

std::vector<std::string> retryList::take() {
  base::Lock l(mu_);
  std::vector<std::string> out(paths_.begin(), paths_.end());
  paths_.clear();
  return out;
}

retryList& retries() {
  static retryList r;
  return r;
}

// --- the current provider and the callback table ---

namespace {

base::Mutex currentMu;
std::shared_ptr<disk> currentDisk KLQ_GUARDED_BY(currentMu);

void fetchData(const CF_CALLBACK_INFO* i, const CF_CALLBACK_PARAMETERS* p) {
  if (auto d = current()) d->onFetchData(*i, *p);
}
void cancelFetchData(const CF_CALLBACK_INFO* i, const CF_CALLBACK_PARAMETERS* p) {
  if (auto d = current()) d->onCancelFetchData(*i, *p);
}
void fetchPlaces(const CF_CALLBACK_INFO* i, const CF_CALLBACK_PARAMETERS* p) {
  if (auto d = current()) d->onFetchPlaces(*i, *p);
}
void notifyDelete(const CF_CALLBACK_INFO* i, const CF_CALLBACK_PARAMETERS* p) {
  if (auto d = current()) d->onDelete(*i, *p);
}
void notifyRename(const CF_CALLBACK_INFO* i, const CF_CALLBACK_PARAMETERS* p) {
  if (auto d = current()) d->onRename(*i, *p);
}

// Built on the first connection of the process and handed whole to every connection.
const CF_CALLBACK_REGISTRATION* callbacks() {
  static const CF_CALLBACK_REGISTRATION table[] = {
      {CF_CALLBACK_TYPE_FETCH_DATA, fetchData},
      {CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, cancelFetchData},
      {CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, fetchPlaces},
      {CF_CALLBACK_TYPE_NOTIFY_DELETE, notifyDelete},
      {CF_CALLBACK_TYPE_NOTIFY_RENAME, notifyRename},
      {CF_CALLBACK_TYPE_NONE, nullptr},
  };
  return table;
}

// {4B1E7A90-2C5D-4E83-9F16-A07C3D58B2E1}, the GUID of the folder's Explorer entry.
constexpr GUID kProviderId = {0x4B1E7A90, 0x2C5D, 0x4E83, {0x9F, 0x16, 0xA0, 0x7C, 0x3D, 0x58, 0xB2, 0xE1}};

// The Windows form of a path: "\" between names, "." and ".." resolved, doubled separators
// dropped; the volume ("C:" or "\\server\share") stays as it is.
std::string cleanWindows(std::string p) {
  for (char& c : p)
    if (c == '/') c = '\\';
  size_t vol = 0;
  if (p.size() >= 2 && p[1] == ':') {
    vol = 2;
  } else if (p.starts_with("\\\\")) {
    size_t a = p.find('\\', 2);
    size_t b = a == std::string::npos ? std::string::npos : p.find('\\', a + 1);
    vol = b == std::string::npos ? p.size() : b;
  }
  std::string head = p.substr(0, vol);
  bool rooted = vol < p.size() && p[vol] == '\\';
  std::vector<std::string> parts;
  size_t i = vol;
  while (i <= p.size()) {
    size_t j = p.find('\\', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = head + (rooted ? "\\" : "");
  for (size_t k = 0; k < parts.size(); k++) out += (k ? "\\" : "") + parts[k];
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

std::shared_ptr<disk> current() {
  base::Lock l(currentMu);
  return currentDisk;
}

// --- the record ---

disk::disk(std::shared_ptr<Sys> sys, std::string root, Hooks hooks)
    : sys_(std::move(sys)),
      root_(std::move(root)),
      hooks_(std::move(hooks)),
      clock_(hooks_.clock ? *hooks_.clock : base::RealClock()),
      self_(sys_->GetCurrentProcessId()) {
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  stop_ = stop;
}

std::shared_ptr<disk> disk::newDisk(std::shared_ptr<Sys> sys, std::string root, Hooks hooks) {
  while (root.size() > 3 && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  return std::shared_ptr<disk>(new disk(std::move(sys), std::move(root), std::move(hooks)));
}

disk::~disk() { stop_(); }

std::shared_ptr<dc::FolderEngine> disk::engine() {
  base::Lock l(engMu_);
  return eng_;
}

void disk::nudge() {
  if (hooks_.nudge) hooks_.nudge();
}

void disk::wait() {
  base::UniqueLock l(tasksMu_);
  while (tasks_ != 0) tasksCv_.wait(l.native());
}

// --- registration and connection ---

Error disk::registerRoot() {
  // The folder with every missing parent.
  std::string at = cleanWindows(root_);
  std::vector<std::string> missing;
  for (std::string p = at;;) {
    DWORD a = sys_->GetFileAttributesW(wide(p).c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
      if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return base::Make<PathError>("mkdir", p, Win32(ERROR_ALREADY_EXISTS));
      break;
    }
    missing.push_back(p);
    size_t cut = p.rfind('\\');
    if (cut == std::string::npos || cut <= 2) break;
    p = p.substr(0, cut);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (!sys_->CreateDirectoryW(wide(*it).c_str(), nullptr)) {
      DWORD code = sys_->GetLastError();
      if (code != ERROR_ALREADY_EXISTS) return base::Make<PathError>("mkdir", *it, Win32(code));
    }

  std::u16string path = wide(root_), name = wide("Brevant KL&Q"), version = wide(hooks_.version);
  static constexpr char kRootIdentity[] = "klq";
  CF_SYNC_REGISTRATION reg{};
  reg.StructSize = sizeof(reg);
  reg.ProviderName = name.c_str();
  reg.ProviderVersion = version.c_str();
  reg.SyncRootIdentity = kRootIdentity;
  reg.SyncRootIdentityLength = 3;
  reg.ProviderId = kProviderId;
  CF_SYNC_POLICIES pol{};
  pol.StructSize = sizeof(pol);
  pol.Hydration = {CF_HYDRATION_POLICY_FULL, CF_HYDRATION_POLICY_MODIFIER_AUTO_DEHYDRATION_ALLOWED};
  pol.Population = {CF_POPULATION_POLICY_FULL, 0};
  pol.InSync = CF_INSYNC_POLICY_PRESERVE_INSYNC_FOR_SYNC_ENGINE;
  pol.HardLink = CF_HARDLINK_POLICY_NONE;
  pol.PlaceholderManagement = CF_PLACEHOLDER_MANAGEMENT_POLICY_DEFAULT;
  auto reg1 = [&](CF_REGISTER_FLAGS flags) {
    return cfCall("CfRegisterSyncRoot", [&] { return sys_->CfRegisterSyncRoot(path.c_str(), &reg, &pol, flags); });
  };
  if (!reg1(CF_REGISTER_FLAG_UPDATE | CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT |
            CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT))
    return {};
  Error err = reg1(CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT | CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT);
  if (err) {
    const std::array<base::FmtArg, 2> args{root_, err};
    return tr::ErrorfArgs("Windows не приняла папку %s: %w", args);
  }
  return {};
}

Error disk::unregisterRoot() {
  std::u16string path = wide(root_);
  return cfCall("CfUnregisterSyncRoot", [&] { return sys_->CfUnregisterSyncRoot(path.c_str()); });
}

Error disk::connect(std::shared_ptr<dc::FolderEngine> eng) {
  {
    base::Lock l(engMu_);
    eng_ = std::move(eng);
  }
  {
    base::Lock l(currentMu);
    currentDisk = shared_from_this();
  }
  // Callbacks name items by their path on the volume as Windows sees it, which may differ from the
  // text of the profile's path (a junction, a short name, a volume mounted in a folder).
  if (auto tail = finalTail()) {
    base::Lock l(engMu_);
    tail_ = *tail;
  } else {
    base::Logf("root path: %v", tail.error());
  }
  std::u16string path = wide(root_);
  CF_CONNECTION_KEY key = 0;
  Error err = cfCall("CfConnectSyncRoot", [&] {
    return sys_->CfConnectSyncRoot(path.c_str(), callbacks(), nullptr,
                                   CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO | CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH |
                                       CF_CONNECT_FLAG_BLOCK_SELF_IMPLICIT_HYDRATION,
                                   &key);
  });
  if (err) {
    const std::array<base::FmtArg, 1> args{err};
    return tr::ErrorfArgs("не удалось подключить папку: %w", args);
  }
  conn_ = key;
  task(nullptr, [this] { watch(); });
  task(nullptr, [this] { keep(); });
  task(nullptr, [this] { keep(); });
  task(nullptr, [this] { progress(); });
  return {};
}

void disk::disconnect() {
  stop_();
  HANDLE watched = nullptr;
  {
    std::lock_guard l(watchMu_);
    watched = std::exchange(watching_, nullptr);
  }
  if (watched) sys_->CloseHandle(watched);
  {
    // The session lets the engine go once the folder is disconnected.
    base::Lock l(engMu_);
    eng_.reset();
  }
  int64_t key = conn_.exchange(0);
  if (key != 0) {
    if (Error err = cfCall("CfDisconnectSyncRoot", [&] { return sys_->CfDisconnectSyncRoot(key); }))
      base::Logf("disconnect: %v", err);
  }
}

// --- shared helpers ---

Error disk::cfCall(std::string_view function, const std::function<HRESULT()>& call) {
  if (Error missing = sys_->Missing(function)) return missing;
  return hresult(call());
}

Error disk::cfExecute(CF_OPERATION_INFO& op, CF_OPERATION_PARAMETERS& params) {
  op.StructSize = sizeof(CF_OPERATION_INFO);
  return cfCall("CfExecute", [&] { return sys_->CfExecute(&op, &params); });
}

std::string disk::full(std::string_view rel) const {
  std::string p(rel);
  for (char& c : p)
    if (c == '/') c = '\\';
  std::string joined = cleanWindows(p.empty() ? root_ : root_ + "\\" + p);
  if (base::Utf16Len(joined) < 240 || joined.starts_with("\\\\")) return joined;
  return "\\\\?\\" + joined;
}

Result<std::u16string> disk::finalTail() {
  KLQ_TRY_ASSIGN(handle h, open("", 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
  std::u16string buf(512, u'\0');
  for (int i = 0; i < 2; i++) {
    DWORD n = sys_->GetFinalPathNameByHandleW(h.get(), buf.data(), DWORD(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
    if (n == 0) return base::Fail(base::Make<PathError>("final path", root_, Win32(sys_->GetLastError())));
    if (n < buf.size()) {
      buf.resize(n);
      while (buf.size() > 1 && buf.back() == u'\\') buf.pop_back();
      return buf;
    }
    buf.resize(n);
  }
  return base::Fail(base::Make<PathError>("final path", root_, Win32(ERROR_INSUFFICIENT_BUFFER)));
}

std::optional<std::string> disk::within(std::u16string_view normalized) const {
  {
    base::Lock l(engMu_);
    if (!tail_.empty()) return below(tail_, normalized);
  }
  std::u16string root = wide(root_);
  size_t vol = 0;
  if (root.size() >= 2 && root[1] == u':') {
    vol = 2;
  } else if (root.starts_with(u"\\\\")) {
    size_t a = root.find(u'\\', 2);
    size_t b = a == std::u16string::npos ? std::u16string::npos : root.find(u'\\', a + 1);
    vol = b == std::u16string::npos ? root.size() : b;
  }
  return below(std::u16string_view(root).substr(vol), normalized);
}

std::optional<std::string> disk::below(std::u16string_view tail, std::u16string_view normalized) {
  if (normalized.size() <= tail.size() || normalized[tail.size()] != u'\\') return std::nullopt;
  if (!base::EqualFold(base::ToUtf8(normalized.substr(0, tail.size())), base::ToUtf8(tail))) return std::nullopt;
  std::string rest = base::ToUtf8(normalized.substr(tail.size() + 1));
  for (char& c : rest)
    if (c == '\\') c = '/';
  return rest;
}

bool disk::mine(const CF_CALLBACK_INFO& info) const {
  return info.ProcessInfo && info.ProcessInfo->StructSize >= 8 && info.ProcessInfo->ProcessId == self_;
}

CF_OPERATION_INFO disk::op(const CF_CALLBACK_INFO& info, CF_OPERATION_TYPE type) {
  CF_OPERATION_INFO o{};
  o.StructSize = sizeof(CF_OPERATION_INFO);
  o.Type = type;
  o.ConnectionKey = info.ConnectionKey;
  o.TransferKey = info.TransferKey;
  o.RequestKey = info.RequestKey;
  return o;
}

void disk::kick() { wake_.Notify(); }

}  // namespace klq::provider
