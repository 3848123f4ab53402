#include "winsys/sim/sim.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/text.h"
#include "winsys/error.h"
#include "winsys/sim/rules.h"

namespace klq::winsys {

using base::Error;
using base::Result;

namespace {

thread_local DWORD lastError = 0;

constexpr int64_t kSecond = 10'000'000;
constexpr DWORD kUserBits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                            FILE_ATTRIBUTE_ARCHIVE;
constexpr DWORD kReadAccess = FILE_READ_DATA | GENERIC_READ;
constexpr DWORD kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE;
using rules::kAborted;
using rules::kNotRunning;
using rules::kTimeout;
using rules::Ranges;
constexpr auto win32Of = rules::Win32Of;

std::string fold(std::u16string_view name) { return base::FoldKey(base::ToUtf8(name)); }

// A file's bytes in blocks that are allocated when something is written into them, so that a
// large placeholder costs nothing until its content arrives. Bytes never written read as zero.
class Content {
 public:
  static constexpr int64_t kBlock = 1 << 20;
  void clear() { std::vector<std::unique_ptr<char[]>>().swap(blocks_); }
  // Drops the blocks past n bytes.
  void truncate(int64_t n) {
    size_t keep = size_t((n + kBlock - 1) / kBlock);
    if (blocks_.size() > keep) blocks_.resize(keep);
  }
  void write(int64_t off, const char* p, size_t n) {
    while (n > 0) {
      size_t b = size_t(off / kBlock), in = size_t(off % kBlock), len = std::min(n, size_t(kBlock) - in);
      if (blocks_.size() <= b) blocks_.resize(b + 1);
      if (!blocks_[b]) {
        blocks_[b].reset(new char[kBlock]);
        if (in != 0 || len != size_t(kBlock)) std::memset(blocks_[b].get(), 0, kBlock);
      }
      std::memcpy(blocks_[b].get() + in, p, len);
      off += int64_t(len);
      p += len;
      n -= len;
    }
  }
  void read(int64_t off, char* out, size_t n) const {
    while (n > 0) {
      size_t b = size_t(off / kBlock), in = size_t(off % kBlock), len = std::min(n, size_t(kBlock) - in);
      if (b < blocks_.size() && blocks_[b]) std::memcpy(out, blocks_[b].get() + in, len);
      else std::memset(out, 0, len);
      off += int64_t(len);
      out += len;
      n -= len;
    }
  }
  std::string all(int64_t size) const {
    if (blocks_.empty()) return {};
    std::string out(size_t(size), '\0');
    read(0, out.data(), out.size());
    return out;
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
};

struct Node {
  uint64_t id = 0;
  Node* parent = nullptr;
  std::u16string name;
  bool dir = false;
  bool gone = false;
  DWORD user = 0;
  int64_t created = 0, accessed = 0, written = 0, changed = 0;
  int64_t size = 0;
  Content data;
  Ranges have;
  bool ph = false;
  std::string identity;
  bool inSync = false;
  CF_PIN_STATE pin = CF_PIN_STATE_UNSPECIFIED;
  int64_t modified = 0;
  bool partial = false;
  std::map<std::string, std::unique_ptr<Node>> kids;

  bool hydrated() const { return dir || !ph || have.covers(0, size); }
};

struct Handle {
  bool find = false;
  Node* node = nullptr;
  DWORD access = 0, share = 0, pid = 0;
  int64_t pos = 0;
  std::vector<WIN32_FIND_DATAW> found;
  size_t next = 0;
  bool watching = false, subtree = false, overflow = false, closed = false;
  DWORD filter = 0, room = 0;
  std::deque<std::pair<DWORD, std::u16string>> events;
  size_t bytes = 0;
};

struct RootReg : rules::Connection {
  Node* node = nullptr;
  std::string identity;
  std::u16string provider, version;
  CF_SYNC_POLICIES policies{};
  CF_REGISTER_FLAGS flags = 0;
};

struct Request : rules::Request {
  Node* node = nullptr;
  base::Clock::TimePoint until;  // when the platform gives up, on the clock a test may give
};

// One callback on its way: the records and everything they point to.
struct Call {
  CF_CALLBACK cb = nullptr;
  CF_CALLBACK_INFO info{};
  CF_CALLBACK_PARAMETERS params{};
  CF_PROCESS_INFO process{};
  std::u16string path, target, pattern, volume = u"C:", guid = u"\\\\?\\Volume{5e1d7a3c-0000-0000-0000-100000000000}\\";
  std::u16string image = u"C:\\Windows\\explorer.exe";
  std::string identity, rootIdentity;
};

struct FaultRule {
  uint32_t code;
  int times, skip;
};

}  // namespace

struct Sim::State {
  std::mutex mu;
  std::condition_variable cv;        // the state that blocking calls wait for changed
  std::condition_variable answered;  // CfExecute took an answer
  std::unique_ptr<Node> volume;
  uint64_t nextId = 5;
  std::vector<std::unique_ptr<Node>> graveyard;
  std::map<uintptr_t, std::shared_ptr<Handle>> handles;
  uintptr_t nextHandle = 0x100;
  std::list<RootReg> roots;
  CF_CONNECTION_KEY nextConn = 0x51000;
  int64_t nextKey = 0x1000;
  std::map<CF_REQUEST_KEY, std::shared_ptr<Request>> requests;
  std::map<CF_TRANSFER_KEY, Node*> transfers;
  std::map<CF_REQUEST_KEY, CF_TRANSFER_KEY> fetches;  // every FETCH_DATA request, with its transfer key
  std::map<CF_CONNECTION_KEY, int> inflight;
  int threads = 0;
  int64_t now = 133'400'000'000'000'000;  // a file time in 2023
  int64_t usn = 1;
  std::vector<Answer> answers;
  std::vector<std::pair<CF_TRANSFER_KEY, int64_t>> progress;
  bool overflowAsError = false;
  bool discard = false;
  std::chrono::milliseconds timeout{60000};
  base::Clock* clock = &base::RealClock();  // the one the request timeout runs on
  std::vector<std::string> expired;          // requests the platform gave up on
  // Paths that lead elsewhere (junctions, short names): the names, and the names they lead to.
  std::vector<std::pair<std::vector<std::u16string>, std::vector<std::u16string>>> links;
  const Node* mounted = nullptr;  // a folder where a second volume is mounted
  bool stopped = false;

  std::mutex cmu;
  std::map<std::string, uint64_t> calls;
  std::map<std::string, std::deque<FaultRule>> faults;
  std::set<std::string, std::less<>> unexported;

  // --- counters and faults ---
  std::optional<uint32_t> enter(const char* name) {
    std::lock_guard l(cmu);
    calls[name]++;
    auto it = faults.find(name);
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    FaultRule& f = it->second.front();
    if (f.skip > 0) {
      f.skip--;
      return std::nullopt;
    }
    uint32_t code = f.code;
    if (--f.times <= 0) it->second.pop_front();
    return code;
  }

  int64_t tick() { return now += kSecond; }

  // --- names and paths ---
  // The names of an absolute path below the volume's root, or nullopt when it is not one. A path
  // through a junction or a short (8.3) name comes out as the names it leads to.
  std::optional<std::vector<std::u16string>> parse(std::u16string_view p) const {
    if (p.starts_with(u"\\\\?\\")) p.remove_prefix(4);
    if (p.size() < 2 || p[1] != u':' || (p[0] != u'C' && p[0] != u'c')) return std::nullopt;
    p.remove_prefix(2);
    std::vector<std::u16string> out;
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = i;
      while (j < p.size() && p[j] != u'\\' && p[j] != u'/') j++;
      std::u16string part(p.substr(i, j - i));
      if (part == u"..") {
        if (!out.empty()) out.pop_back();
      } else if (!part.empty() && part != u".") {
        out.push_back(part);
      }
      i = j + 1;
      for (const auto& [from, to] : links) {
        if (out.size() != from.size()) continue;
        bool same = true;
        for (size_t k = 0; k < from.size() && same; k++) same = fold(out[k]) == fold(from[k]);
        if (same) out = to;
      }
    }
    return out;
  }
  std::optional<std::vector<std::u16string>> parse(std::string_view p) const { return parse(base::ToUtf16(p)); }

  static Node* child(Node* dir, std::u16string_view name) {
    auto it = dir->kids.find(fold(name));
    return it == dir->kids.end() ? nullptr : it->second.get();
  }

  Node* walk(const std::vector<std::u16string>& parts, size_t n) {
    Node* cur = volume.get();
    for (size_t i = 0; i < n && cur; i++) cur = cur->dir ? child(cur, parts[i]) : nullptr;
    return cur;
  }

  // The path of a node from the root of its volume, with a leading backslash: a folder where
  // another volume is mounted is that volume's root.
  std::u16string pathOf(const Node* n) const {
    std::vector<const Node*> chain;
    for (const Node* p = n; p && p->parent && p != mounted; p = p->parent) chain.push_back(p);
    std::u16string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) out += u"\\" + (*it)->name;
    return out.empty() ? u"\\" : out;
  }
  // The path of a node from the root of the volume C:, without the letter.
  static std::u16string fullPathOf(const Node* n) {
    std::vector<const Node*> chain;
    for (const Node* p = n; p && p->parent; p = p->parent) chain.push_back(p);
    std::u16string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) out += u"\\" + (*it)->name;
    return out.empty() ? u"\\" : out;
  }

  static bool below(const Node* n, const Node* top) {
    for (const Node* p = n; p; p = p->parent)
      if (p == top) return true;
    return false;
  }

  RootReg* rootOf(const Node* n) {
    for (const Node* p = n; p; p = p->parent)
      for (auto& r : roots)
        if (r.node == p) return &r;
    return nullptr;
  }
  RootReg* rootByConn(CF_CONNECTION_KEY k) {
    if (k == 0) return nullptr;
    for (auto& r : roots)
      if (r.conn == k) return &r;
    return nullptr;
  }
  static CF_CALLBACK callbackFor(const RootReg* r, CF_CALLBACK_TYPE type) {
    return r ? r->callbackFor(type) : nullptr;
  }

  DWORD attrsOf(const Node* n) const {
    DWORD a = n->user | (n->dir ? FILE_ATTRIBUTE_DIRECTORY : 0);
    if (n->ph) a |= rules::PlaceholderAttributes(n->dir, n->partial, n->hydrated(), n->have.bytes(), n->pin);
    return a ? a : FILE_ATTRIBUTE_NORMAL;
  }

  // --- nodes ---
  Node* make(Node* dir, std::u16string name, bool isDir) {
    auto n = std::make_unique<Node>();
    n->id = nextId++;
    n->parent = dir;
    n->name = std::move(name);
    n->dir = isDir;
    n->user = isDir ? 0 : FILE_ATTRIBUTE_ARCHIVE;
    n->created = n->accessed = n->written = n->changed = tick();
    Node* raw = n.get();
    dir->kids[fold(raw->name)] = std::move(n);
    return raw;
  }

  void bury(Node* n) {
    for (auto& [k, kid] : n->kids) kid->gone = true;
    std::erase_if(transfers, [&](auto& e) { return below(e.second, n); });
    n->gone = true;
    auto it = n->parent->kids.find(fold(n->name));
    graveyard.push_back(std::move(it->second));
    n->parent->kids.erase(it);
  }

  void dehydrate(Node* n) {
    n->data.clear();
    n->have = Ranges{};
    n->modified = 0;
    std::erase_if(transfers, [&](auto& e) { return e.second == n; });
  }

  // --- notifications ---
  static std::optional<std::u16string> relative(const Node* n, const Node* top, bool subtree) {
    if (n == top || !below(n, top)) return std::nullopt;
    if (!subtree && n->parent != top) return std::nullopt;
    std::vector<const Node*> chain;
    for (const Node* p = n; p != top; p = p->parent) chain.push_back(p);
    std::u16string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (!out.empty()) out += u'\\';
      out += (*it)->name;
    }
    return out;
  }

  void queue(Handle& h, DWORD action, std::u16string rel) {
    if (h.overflow) return;
    size_t rec = (12 + rel.size() * 2 + 3) & ~size_t(3);
    if (h.bytes + rec > h.room) {
      h.overflow = true;
      h.events.clear();
      h.bytes = 0;
      return;
    }
    h.events.push_back({action, std::move(rel)});
    h.bytes += rec;
  }

  void notify(const Node* n, DWORD action, DWORD filter) {
    for (auto& [k, h] : handles) {
      if (!h->watching || h->closed || !(h->filter & filter)) continue;
      if (auto rel = relative(n, h->node, h->subtree)) queue(*h, action, std::move(*rel));
    }
    cv.notify_all();
  }
  DWORD nameFilter(const Node* n) const { return n->dir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME; }

  // Before a move: each watcher's view of the old name.
  std::map<Handle*, std::optional<std::u16string>> before(const Node* n) {
    std::map<Handle*, std::optional<std::u16string>> out;
    for (auto& [k, h] : handles)
      if (h->watching && !h->closed && (h->filter & nameFilter(n))) out[h.get()] = relative(n, h->node, h->subtree);
    return out;
  }
  void after(const Node* n, std::map<Handle*, std::optional<std::u16string>>& old) {
    for (auto& [h, was] : old) {
      auto now = relative(n, h->node, h->subtree);
      if (was && now) {
        queue(*h, FILE_ACTION_RENAMED_OLD_NAME, *was);
        queue(*h, FILE_ACTION_RENAMED_NEW_NAME, *now);
      } else if (was) {
        queue(*h, FILE_ACTION_REMOVED, *was);
      } else if (now) {
        queue(*h, FILE_ACTION_ADDED, *now);
      }
    }
    cv.notify_all();
  }

  // --- callbacks ---
  std::unique_ptr<Call> call(RootReg* r, Node* n, CF_CALLBACK_TYPE type, DWORD pid) {
    auto c = std::make_unique<Call>();
    c->cb = callbackFor(r, type);
    c->path = pathOf(n);
    c->identity = n->identity;
    c->rootIdentity = r->identity;
    c->process.StructSize = sizeof(CF_PROCESS_INFO);
    c->process.ProcessId = pid;
    CF_CALLBACK_INFO& i = c->info;
    i.StructSize = sizeof(CF_CALLBACK_INFO);
    i.ConnectionKey = r->conn;
    i.CallbackContext = const_cast<void*>(r->context);
    i.VolumeSerialNumber = 0x1234ABCD;
    i.SyncRootFileId = LARGE_INTEGER(r->node->id);
    i.FileId = LARGE_INTEGER(n->id);
    i.FileSize = n->size;
    i.PriorityHint = 15;
    return c;
  }

  void deliver(std::unique_ptr<Call> c, const RootReg* r) {
    CF_CALLBACK_INFO& i = c->info;
    i.VolumeGuidName = c->guid.c_str();
    i.VolumeDosName = c->volume.c_str();
    i.NormalizedPath = c->path.c_str();
    i.SyncRootIdentity = c->rootIdentity.empty() ? nullptr : c->rootIdentity.data();
    i.SyncRootIdentityLength = DWORD(c->rootIdentity.size());
    i.FileIdentity = c->identity.empty() ? nullptr : c->identity.data();
    i.FileIdentityLength = DWORD(c->identity.size());
    c->process.ImagePath = c->image.c_str();
    i.ProcessInfo = (r->connectFlags & CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO) ? &c->process : nullptr;
    if (!c->target.empty()) c->params.Rename.TargetPath = c->target.c_str();
    if (!c->pattern.empty()) c->params.FetchPlaceholders.Pattern = c->pattern.c_str();
    CF_CONNECTION_KEY conn = r->conn;
    threads++;
    inflight[conn]++;
    std::thread([this, c = std::move(c), conn]() mutable {
      c->cb(&c->info, &c->params);
      c.reset();
      std::lock_guard l(mu);
      threads--;
      inflight[conn]--;
      cv.notify_all();
    }).detach();
  }

  std::shared_ptr<Request> request(CF_CALLBACK_TYPE type, RootReg* r, Node* n) {
    auto q = std::make_shared<Request>();
    q->type = type;
    q->key = nextKey++;
    q->conn = r->conn;
    q->node = n;
    q->until = clock->Now() + timeout;
    requests[q->key] = q;
    return q;
  }

  static const char* nameOf(CF_CALLBACK_TYPE type) {
    switch (type) {
      case CF_CALLBACK_TYPE_FETCH_DATA: return "FETCH_DATA";
      case CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS: return "FETCH_PLACEHOLDERS";
      case CF_CALLBACK_TYPE_NOTIFY_DELETE: return "NOTIFY_DELETE";
      case CF_CALLBACK_TYPE_NOTIFY_RENAME: return "NOTIFY_RENAME";
      default: return "callback";
    }
  }
  std::string describe(const Request& q) const {
    return std::string(nameOf(q.type)) + " " + base::ToUtf8(pathOf(q.node));
  }

  // Gives up every request whose time has run out on the clock: the program's I/O fails with the
  // timeout, and a content request is cancelled with IO_TIMEOUT.
  void expire() {
    auto now = clock->Now();
    for (auto& [k, q] : requests) {
      if (q->done || now < q->until) continue;
      q->done = true;
      q->status = kTimeout;
      expired.push_back(describe(*q));
      cv.notify_all();
      if (q->type != CF_CALLBACK_TYPE_FETCH_DATA) continue;
      RootReg* r = rootByConn(q->conn);
      if (r && callbackFor(r, CF_CALLBACK_TYPE_CANCEL_FETCH_DATA) && !q->node->gone) {
        auto c = call(r, q->node, CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, Sim::kExplorer);
        c->info.TransferKey = q->transfer;
        c->info.RequestKey = q->key;
        c->params = rules::TimedOut(*q);
        deliver(std::move(c), r);
      }
    }
  }

  // Waits for the provider's answer; the lock is released meanwhile. The wait for the deadline
  // runs on the clock, so that a test's clock decides when the platform gives up.
  NTSTATUS await(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Request>& q) {
    while (!q->done) {
      if (stopped) {
        q->done = true;
        q->status = kAborted;
        break;
      }
      expire();
      if (q->done) break;
      auto left = q->until - clock->Now();
      lk.unlock();
      auto [due, cancel] = clock->WithTimeout(base::Context(), left);
      base::Hook woken = due.OnDone([this] {
        std::lock_guard g(mu);
        cv.notify_all();
      });
      lk.lock();
      cv.wait(lk, [&] { return q->done || stopped || due.Done(); });
      lk.unlock();
      woken.Reset();
      cancel();
      lk.lock();
    }
    requests.erase(q->key);
    return q->status;
  }

  // Brings a placeholder's whole content here through the provider (the FULL policy). Returns 0
  // or the Win32 error the program sees.
  DWORD hydrate(std::unique_lock<std::mutex>& lk, Node* n, DWORD pid, bool explicitly) {
    for (;;) {
      if (n->gone) return ERROR_FILE_NOT_FOUND;
      if (n->hydrated()) return 0;
      if (stopped) return ERROR_OPERATION_ABORTED;
      RootReg* r = rootOf(n);
      if (!callbackFor(r, CF_CALLBACK_TYPE_FETCH_DATA)) return ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING;
      std::shared_ptr<Request> q;
      for (auto& [k, e] : requests)
        if (e->type == CF_CALLBACK_TYPE_FETCH_DATA && e->node == n && !e->done) q = e;
      if (!q) {
        auto [a, b] = n->have.missing(0, n->size);
        CF_TRANSFER_KEY t = 0;
        for (auto& [k, v] : transfers)
          if (v == n) t = k;
        if (!t) {
          t = nextKey++;
          transfers[t] = n;
        }
        q = request(CF_CALLBACK_TYPE_FETCH_DATA, r, n);
        q->transfer = t;
        fetches[q->key] = t;
        auto c = call(r, n, CF_CALLBACK_TYPE_FETCH_DATA, pid);
        c->info.TransferKey = t;
        c->info.RequestKey = q->key;
        c->params = rules::FetchFull(*q, a, b, n->size, explicitly);
        deliver(std::move(c), r);
      }
      auto keep = q;
      NTSTATUS st = await(lk, keep);
      if (st != 0) return win32Of(st);
    }
  }

  // Lists a folder of the provider's that is still on demand. Returns 0 or the Win32 error.
  DWORD populate(std::unique_lock<std::mutex>& lk, Node* dir, DWORD pid) {
    if (!dir->ph || !dir->partial || dir->gone) return 0;
    if (stopped) return ERROR_OPERATION_ABORTED;
    RootReg* r = rootOf(dir);
    if (!callbackFor(r, CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS)) return ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING;
    std::shared_ptr<Request> q;
    for (auto& [k, e] : requests)
      if (e->type == CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS && e->node == dir && !e->done) q = e;
    if (!q) {
      q = request(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, r, dir);
      auto c = call(r, dir, CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, pid);
      c->info.RequestKey = q->key;
      c->params.ParamSize = 20;
      c->pattern = u"*";
      deliver(std::move(c), r);
    }
    auto keep = q;
    NTSTATUS st = await(lk, keep);
    return st ? win32Of(st) : 0;
  }

  // Asks the provider whether a placeholder may be deleted (no target) or renamed.
  DWORD approve(std::unique_lock<std::mutex>& lk, Node* n, DWORD pid, CF_CALLBACK_TYPE type,
                const std::u16string& target, DWORD flags) {
    if (!n->ph) return 0;
    RootReg* r = rootOf(n);
    if (!callbackFor(r, type)) return 0;
    auto q = request(type, r, n);
    auto c = call(r, n, type, pid);
    c->info.RequestKey = q->key;
    if (type == CF_CALLBACK_TYPE_NOTIFY_DELETE) {
      c->params.ParamSize = 8;
      c->params.Delete.Flags = flags;
    } else {
      c->params.ParamSize = 20;
      c->params.Rename.Flags = flags;
      c->target = target;
    }
    deliver(std::move(c), r);
    NTSTATUS st = await(lk, q);
    return st ? win32Of(st) : 0;
  }

  // --- name lookups with on-demand population ---
  struct Found {
    DWORD err = 0;
    Node* parent = nullptr;
    Node* node = nullptr;
    std::u16string name;
  };
  // Finds the item of a path; the folder that holds it is listed first when it is on demand.
  Found resolve(std::unique_lock<std::mutex>& lk, std::u16string_view path, DWORD pid) {
    Found f;
    auto parts = parse(path);
    if (!parts) {
      f.err = ERROR_PATH_NOT_FOUND;
      return f;
    }
    if (parts->empty()) {
      f.node = volume.get();
      return f;
    }
    f.parent = walk(*parts, parts->size() - 1);
    if (!f.parent || !f.parent->dir) {
      f.err = ERROR_PATH_NOT_FOUND;
      return f;
    }
    if (f.parent->ph && f.parent->partial) {
      if (DWORD e = populate(lk, f.parent, pid)) {
        f.err = e;
        return f;
      }
      f.parent = walk(*parts, parts->size() - 1);
      if (!f.parent) {
        f.err = ERROR_PATH_NOT_FOUND;
        return f;
      }
    }
    f.name = parts->back();
    f.node = child(f.parent, f.name);
    return f;
  }

  // Whether a new open with these rights fits the handles open on the node.
  bool shares(const Node* n, DWORD access, DWORD share, const Handle* except = nullptr) {
    auto bits = [](DWORD a) {
      DWORD b = 0;
      if (a & (kReadAccess | 0x20)) b |= FILE_SHARE_READ;
      if (a & kWriteAccess) b |= FILE_SHARE_WRITE;
      if (a & DELETE) b |= FILE_SHARE_DELETE;
      return b;
    };
    for (auto& [k, h] : handles) {
      if (h->find || h->node != n || h.get() == except) continue;
      if ((bits(access) & ~h->share) || (bits(h->access) & ~share)) return false;
    }
    return true;
  }
  bool dataOpen(const Node* n, const Handle* except) {
    for (auto& [k, h] : handles)
      if (!h->find && h->node == n && h.get() != except && (h->access & (kReadAccess | kWriteAccess))) return true;
    return false;
  }
  bool openBelow(const Node* n, bool needDeleteShare) {
    for (auto& [k, h] : handles)
      if (!h->find && h->node && below(h->node, n) && (!needDeleteShare || !(h->share & FILE_SHARE_DELETE)))
        return true;
    return false;
  }

  HANDLE add(std::shared_ptr<Handle> h) {
    nextHandle += 4;
    handles[nextHandle] = std::move(h);
    return reinterpret_cast<HANDLE>(nextHandle);
  }
  std::shared_ptr<Handle> get(HANDLE h, bool find = false) {
    auto it = handles.find(reinterpret_cast<uintptr_t>(h));
    if (it == handles.end() || it->second->find != find) return nullptr;
    return it->second;
  }

  // --- operations, on behalf of a process ---
  HANDLE open(std::unique_lock<std::mutex>& lk, std::u16string_view path, DWORD access, DWORD share,
              DWORD disposition, DWORD flags, DWORD pid) {
    Found f = resolve(lk, path, pid);
    if (f.err) return fail(f.err);
    Node* n = f.node;
    bool created = false;
    if (!n) {
      if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) return fail(ERROR_FILE_NOT_FOUND);
      if (!f.parent) return fail(ERROR_PATH_NOT_FOUND);
      n = make(f.parent, f.name, false);
      created = true;
    } else if (disposition == CREATE_NEW) {
      return fail(ERROR_FILE_EXISTS);
    }
    if (n->dir && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) return fail(ERROR_ACCESS_DENIED);
    if (n->dir && (access & kWriteAccess)) return fail(ERROR_ACCESS_DENIED);
    if (!n->dir && (n->user & FILE_ATTRIBUTE_READONLY) && (access & kWriteAccess)) return fail(ERROR_ACCESS_DENIED);
    if (!shares(n, access, share)) {
      if (created) bury(n);
      return fail(ERROR_SHARING_VIOLATION);
    }
    if (created) {
      notify(n, FILE_ACTION_ADDED, FILE_NOTIFY_CHANGE_FILE_NAME);
    } else if (!n->dir && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
      truncate(n);
    }
    auto h = std::make_shared<Handle>();
    h->node = n;
    h->access = access;
    h->share = share;
    h->pid = pid;
    return add(std::move(h));
  }

  void truncate(Node* n) {
    n->data.clear();
    n->size = 0;
    n->have = Ranges{};
    if (n->ph) n->inSync = false;
    n->written = n->changed = tick();
    notify(n, FILE_ACTION_MODIFIED, FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
  }

  static HANDLE fail(DWORD code) {
    lastError = code;
    return INVALID_HANDLE_VALUE;
  }

  DWORD readAt(std::unique_lock<std::mutex>& lk, Node* n, DWORD pid, int64_t off, size_t len, char* out,
               size_t* got) {
    *got = 0;
    if (off >= n->size) return 0;
    int64_t end = std::min<int64_t>(n->size, off + int64_t(len));
    if (n->ph && !n->have.covers(off, end)) {
      RootReg* r = rootOf(n);
      if (pid == Sim::kSelf && r && r->conn && (r->connectFlags & CF_CONNECT_FLAG_BLOCK_SELF_IMPLICIT_HYDRATION))
        return ERROR_CLOUD_FILE_UNSUCCESSFUL;
      if (DWORD e = hydrate(lk, n, pid, false)) return e;
    }
    end = std::min<int64_t>(n->size, end);
    if (off >= end) return 0;
    n->data.read(off, out, size_t(end - off));
    *got = size_t(end - off);
    return 0;
  }

  DWORD writeAt(std::unique_lock<std::mutex>& lk, Node* n, DWORD pid, int64_t off, std::string_view data) {
    if (n->ph && !n->hydrated()) {
      RootReg* r = rootOf(n);
      if (pid == Sim::kSelf && r && r->conn && (r->connectFlags & CF_CONNECT_FLAG_BLOCK_SELF_IMPLICIT_HYDRATION))
        return ERROR_CLOUD_FILE_UNSUCCESSFUL;
      if (DWORD e = hydrate(lk, n, pid, false)) return e;
    }
    int64_t end = off + int64_t(data.size());
    if (end > n->size) n->size = end;
    n->data.write(off, data.data(), data.size());
    n->have.add(0, n->size);
    if (n->ph) {
      n->inSync = false;
      n->modified += int64_t(data.size());
    }
    n->written = n->changed = tick();
    notify(n, FILE_ACTION_MODIFIED, FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
    return 0;
  }

  DWORD move(std::unique_lock<std::mutex>& lk, std::u16string_view from, std::u16string_view to, DWORD flags,
             DWORD pid, bool recycle = false) {
    Found src = resolve(lk, from, pid);
    if (src.err) return src.err;
    if (!src.node || !src.parent) return ERROR_FILE_NOT_FOUND;
    Found dst = resolve(lk, to, pid);
    if (dst.err) return dst.err;
    if (!dst.parent) return ERROR_PATH_NOT_FOUND;
    Node* n = src.node;
    if (below(dst.parent, n)) return ERROR_SHARING_VIOLATION;
    if (dst.node && dst.node != n) {
      if (!(flags & MOVEFILE_REPLACE_EXISTING)) return ERROR_ALREADY_EXISTS;
      if (dst.node->dir || n->dir) return ERROR_ACCESS_DENIED;
    }
    if (openBelow(n, true)) return ERROR_SHARING_VIOLATION;
    if (n->ph) {
      RootReg* r = rootOf(n);
      DWORD f = CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE | (n->dir ? CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY : 0);
      if (r && below(dst.parent, r->node) && !recycle) f |= CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE;
      std::u16string at = pathOf(dst.parent);
      std::u16string target = at + (at.ends_with(u'\\') ? u"" : u"\\") + dst.name;
      uint64_t id = n->id;
      if (DWORD e = approve(lk, n, pid, CF_CALLBACK_TYPE_NOTIFY_RENAME, target, f)) return e;
      // The tree may have changed while the provider was asked.
      src = resolve(lk, from, pid);
      dst = resolve(lk, to, pid);
      if (!src.node || src.node->id != id || !dst.parent) return ERROR_FILE_NOT_FOUND;
      if (dst.node && dst.node != src.node && !(flags & MOVEFILE_REPLACE_EXISTING)) return ERROR_ALREADY_EXISTS;
      n = src.node;
    }
    if (dst.node && dst.node != n) {
      notify(dst.node, FILE_ACTION_REMOVED, nameFilter(dst.node));
      bury(dst.node);
    }
    auto old = before(n);
    auto it = n->parent->kids.find(fold(n->name));
    std::unique_ptr<Node> own = std::move(it->second);
    n->parent->kids.erase(it);
    n->name = dst.name;
    n->parent = dst.parent;
    n->changed = tick();
    RootReg* r = rootOf(n);
    if (n->ph && !r) {
      // Out of every sync root: a plain item from now on.
      n->ph = false;
      n->identity.clear();
    }
    dst.parent->kids[fold(n->name)] = std::move(own);
    after(n, old);
    return 0;
  }

  DWORD remove(std::unique_lock<std::mutex>& lk, std::u16string_view path, DWORD pid, bool wantDir, bool tree) {
    Found f = resolve(lk, path, pid);
    if (f.err) return f.err;
    if (!f.node) return ERROR_FILE_NOT_FOUND;
    if (!f.parent) return ERROR_ACCESS_DENIED;
    Node* n = f.node;
    if (!tree) {
      if (wantDir && !n->dir) return ERROR_DIRECTORY;
      if (!wantDir && n->dir) return ERROR_ACCESS_DENIED;
      if (n->dir && !n->kids.empty()) return ERROR_DIR_NOT_EMPTY;
      if (!n->dir && (n->user & FILE_ATTRIBUTE_READONLY)) return ERROR_ACCESS_DENIED;
    }
    if (tree && n->dir) {
      std::vector<std::u16string> names;
      for (auto& [k, kid] : n->kids) names.push_back(kid->name);
      for (auto& name : names) {
        std::u16string sub = std::u16string(path) + u"\\" + name;
        if (DWORD e = remove(lk, sub, pid, false, true)) return e;
      }
      f = resolve(lk, path, pid);
      if (!f.node) return 0;
      n = f.node;
    }
    if (openBelow(n, true)) return ERROR_SHARING_VIOLATION;
    if (n->ph) {
      uint64_t id = n->id;
      if (DWORD e = approve(lk, n, pid, CF_CALLBACK_TYPE_NOTIFY_DELETE, {},
                            n->dir ? CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY : 0))
        return e;
      f = resolve(lk, path, pid);
      if (!f.node || f.node->id != id) return ERROR_FILE_NOT_FOUND;
      n = f.node;
      if (n->dir && !n->kids.empty()) return ERROR_DIR_NOT_EMPTY;
    }
    notify(n, FILE_ACTION_REMOVED, nameFilter(n));
    bury(n);
    return 0;
  }

  void setPin(Node* n, CF_PIN_STATE state, bool recurse) {
    if (!n->ph) return;
    DWORD was = attrsOf(n);
    if (state == CF_PIN_STATE_INHERIT) {
      state = rules::Inherited(n->parent && n->parent->ph ? n->parent->pin : CF_PIN_STATE_UNSPECIFIED);
    }
    n->pin = state;
    if (attrsOf(n) != was) notify(n, FILE_ACTION_MODIFIED, FILE_NOTIFY_CHANGE_ATTRIBUTES);
    if (recurse)
      for (auto& [k, kid] : n->kids) setPin(kid.get(), state, true);
  }

  HRESULT createOne(Node* dir, CF_PLACEHOLDER_CREATE_INFO& info) {
    if (rules::EntryBreaks(info)) return E_INVALIDARG;
    std::u16string name(info.RelativeFileName);
    bool isDir = info.FsMetadata.BasicInfo.FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    if (child(dir, name)) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    Node* n = make(dir, name, isDir);
    const FILE_BASIC_INFO& b = info.FsMetadata.BasicInfo;
    n->user = (b.FileAttributes & kUserBits) | (isDir ? 0 : FILE_ATTRIBUTE_ARCHIVE);
    if (b.CreationTime) n->created = b.CreationTime;
    if (b.LastAccessTime) n->accessed = b.LastAccessTime;
    if (b.LastWriteTime) n->written = b.LastWriteTime;
    if (b.ChangeTime) n->changed = b.ChangeTime;
    n->size = isDir ? 0 : info.FsMetadata.FileSize;
    n->ph = true;
    n->identity.assign(static_cast<const char*>(info.FileIdentity), info.FileIdentityLength);
    n->inSync = info.Flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    n->partial = isDir && !(info.Flags & CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION);
    info.CreateUsn = usn++;
    notify(n, FILE_ACTION_ADDED, nameFilter(n));
    return S_OK;
  }
};

// --- construction ---

Sim::Sim() : s_(std::make_unique<State>()) {
  s_->volume = std::make_unique<Node>();
  s_->volume->id = 1;
  s_->volume->dir = true;
}

Sim::~Sim() { Stop(); }

void Sim::Stop() {
  std::unique_lock lk(s_->mu);
  s_->stopped = true;
  s_->cv.notify_all();
  s_->answered.notify_all();
  s_->cv.wait(lk, [&] { return s_->threads == 0; });
}

// --- kernel32 ---

DWORD Sim::GetLastError() { return lastError; }

DWORD Sim::GetCurrentProcessId() {
  s_->enter("GetCurrentProcessId");
  return kSelf;
}

HANDLE Sim::CreateFileW(LPCWSTR name, DWORD access, DWORD share, void*, DWORD disposition, DWORD flags, HANDLE) {
  if (auto f = s_->enter("CreateFileW")) return State::fail(*f);
  if (!name) return State::fail(ERROR_INVALID_PARAMETER);
  std::unique_lock lk(s_->mu);
  return s_->open(lk, name, access, share, disposition, flags, kSelf);
}

BOOL Sim::CloseHandle(HANDLE h) {
  if (auto f = s_->enter("CloseHandle")) return lastError = *f, FALSE;
  std::lock_guard l(s_->mu);
  auto it = s_->handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == s_->handles.end() || it->second->find) return lastError = ERROR_INVALID_HANDLE, FALSE;
  it->second->closed = true;
  s_->handles.erase(it);
  s_->cv.notify_all();
  return TRUE;
}

BOOL Sim::ReadFile(HANDLE h, void* buf, DWORD len, DWORD* read, OVERLAPPED* ov) {
  if (read) *read = 0;
  if (auto f = s_->enter("ReadFile")) return lastError = *f, FALSE;
  std::unique_lock lk(s_->mu);
  auto hd = s_->get(h);
  if (!hd) return lastError = ERROR_INVALID_HANDLE, FALSE;
  if (hd->node->dir || !(hd->access & kReadAccess)) return lastError = ERROR_ACCESS_DENIED, FALSE;
  int64_t off = ov ? int64_t((uint64_t(ov->OffsetHigh) << 32) | ov->Offset) : hd->pos;
  size_t got = 0;
  if (DWORD e = s_->readAt(lk, hd->node, kSelf, off, len, static_cast<char*>(buf), &got)) return lastError = e, FALSE;
  if (!ov) hd->pos = off + int64_t(got);
  if (read) *read = DWORD(got);
  return TRUE;
}

BOOL Sim::WriteFile(HANDLE h, const void* buf, DWORD len, DWORD* written, OVERLAPPED* ov) {
  if (written) *written = 0;
  if (auto f = s_->enter("WriteFile")) return lastError = *f, FALSE;
  std::unique_lock lk(s_->mu);
  auto hd = s_->get(h);
  if (!hd) return lastError = ERROR_INVALID_HANDLE, FALSE;
  if (hd->node->dir || !(hd->access & kWriteAccess)) return lastError = ERROR_ACCESS_DENIED, FALSE;
  int64_t off = ov ? int64_t((uint64_t(ov->OffsetHigh) << 32) | ov->Offset) : hd->pos;
  if (DWORD e = s_->writeAt(lk, hd->node, kSelf, off, std::string_view(static_cast<const char*>(buf), len)))
    return lastError = e, FALSE;
  if (!ov) hd->pos = off + len;
  if (written) *written = len;
  return TRUE;
}

namespace {
FILETIME ft(int64_t t) { return FILETIME{DWORD(uint64_t(t)), DWORD(uint64_t(t) >> 32)}; }
}  // namespace

DWORD Sim::GetFinalPathNameByHandleW(HANDLE h, WCHAR* buf, DWORD len, DWORD flags) {
  if (auto f = s_->enter("GetFinalPathNameByHandleW")) return lastError = *f, 0;
  std::lock_guard l(s_->mu);
  auto hd = s_->get(h);
  if (!hd || hd->node->gone) return lastError = ERROR_INVALID_HANDLE, 0;
  std::u16string p = (flags & VOLUME_NAME_NONE) ? s_->pathOf(hd->node) : u"\\\\?\\C:" + State::fullPathOf(hd->node);
  if (len <= p.size()) return DWORD(p.size() + 1);
  if (!buf) return lastError = ERROR_INVALID_PARAMETER, 0;
  std::copy(p.begin(), p.end(), buf);
  buf[p.size()] = 0;
  return DWORD(p.size());
}

void Sim::Link(std::string_view path, std::string_view target) {
  std::lock_guard l(s_->mu);
  auto from = s_->parse(path), to = s_->parse(target);
  if (from && to) s_->links.push_back({*from, *to});
}

void Sim::MountVolume(std::string_view folder) {
  std::lock_guard l(s_->mu);
  auto parts = s_->parse(folder);
  s_->mounted = parts ? s_->walk(*parts, parts->size()) : nullptr;
}

BOOL Sim::GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
  if (auto f = s_->enter("GetFileInformationByHandle")) return lastError = *f, FALSE;
  std::lock_guard l(s_->mu);
  auto hd = s_->get(h);
  if (!hd || !info) return lastError = ERROR_INVALID_HANDLE, FALSE;
  const Node* n = hd->node;
  *info = {};
  info->dwFileAttributes = s_->attrsOf(n);
  info->ftCreationTime = ft(n->created);
  info->ftLastAccessTime = ft(n->accessed);
  info->ftLastWriteTime = ft(n->written);
  info->dwVolumeSerialNumber = 0x1234ABCD;
  info->nFileSizeHigh = DWORD(uint64_t(n->size) >> 32);
  info->nFileSizeLow = DWORD(uint64_t(n->size));
  info->nNumberOfLinks = 1;
  info->nFileIndexHigh = DWORD(n->id >> 32);
  info->nFileIndexLow = DWORD(n->id);
  return TRUE;
}

DWORD Sim::GetFileAttributesW(LPCWSTR name) {
  if (auto f = s_->enter("GetFileAttributesW")) return lastError = *f, INVALID_FILE_ATTRIBUTES;
  std::unique_lock lk(s_->mu);
  auto f = s_->resolve(lk, name, kSelf);
  if (f.err) return lastError = f.err, INVALID_FILE_ATTRIBUTES;
  if (!f.node) return lastError = ERROR_FILE_NOT_FOUND, INVALID_FILE_ATTRIBUTES;
  return s_->attrsOf(f.node);
}

BOOL Sim::SetFileAttributesW(LPCWSTR name, DWORD attributes) {
  if (auto f = s_->enter("SetFileAttributesW")) return lastError = *f, FALSE;
  std::unique_lock lk(s_->mu);
  auto f = s_->resolve(lk, name, kSelf);
  if (f.err) return lastError = f.err, FALSE;
  if (!f.node || !f.parent) return lastError = ERROR_FILE_NOT_FOUND, FALSE;
  Node* n = f.node;
  DWORD was = s_->attrsOf(n);
  n->user = attributes & kUserBits;
  if (n->ph) {
    bool p = attributes & FILE_ATTRIBUTE_PINNED, u = attributes & FILE_ATTRIBUTE_UNPINNED;
    n->pin = p && u ? CF_PIN_STATE_EXCLUDED : p ? CF_PIN_STATE_PINNED : u ? CF_PIN_STATE_UNPINNED : CF_PIN_STATE_UNSPECIFIED;
  }
  if (s_->attrsOf(n) != was) {
    n->changed = s_->tick();
    s_->notify(n, FILE_ACTION_MODIFIED, FILE_NOTIFY_CHANGE_ATTRIBUTES);
  }
  return TRUE;
}

BOOL Sim::CreateDirectoryW(LPCWSTR name, void*) {
  if (auto f = s_->enter("CreateDirectoryW")) return lastError = *f, FALSE;
  std::unique_lock lk(s_->mu);
  auto f = s_->resolve(lk, name, kSelf);
  if (f.err) return lastError = f.err, FALSE;
  if (f.node) return lastError = ERROR_ALREADY_EXISTS, FALSE;
  Node* n = s_->make(f.parent, f.name, true);
  s_->notify(n, FILE_ACTION_ADDED, FILE_NOTIFY_CHANGE_DIR_NAME);
  return TRUE;
}

BOOL Sim::MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  if (auto f = s_->enter("MoveFileExW")) return lastError = *f, FALSE;
  std::unique_lock lk(s_->mu);
  if (DWORD e = s_->move(lk, from, to, flags, kSelf)) return lastError = e, FALSE;
  return TRUE;
}

BOOL Sim::DeleteFileW(LPCWSTR name) {
  if (auto f = s_->enter("DeleteFileW")) return lastError = *f, FALSE;
  std::unique_lock lk(s_->mu);
  if (DWORD e = s_->remove(lk, name, kSelf, false, false)) return lastError = e, FALSE;
  return TRUE;
}

BOOL Sim::RemoveDirectoryW(LPCWSTR name) {
  if (auto f = s_->enter("RemoveDirectoryW")) return lastError = *f, FALSE;
  std::unique_lock lk(s_->mu);
  if (DWORD e = s_->remove(lk, name, kSelf, true, false)) return lastError = e, FALSE;
  return TRUE;
}

namespace {

bool match(std::string_view pat, std::string_view s) {
  if (pat.empty()) return s.empty();
  if (pat[0] == '*') {
    for (size_t i = 0; i <= s.size(); i++)
      if (match(pat.substr(1), s.substr(i))) return true;
    return false;
  }
  if (s.empty()) return false;
  if (pat[0] != '?' && pat[0] != s[0]) return false;
  return match(pat.substr(1), s.substr(1));
}

WIN32_FIND_DATAW findData(const Node* n, std::u16string_view name, DWORD attrs) {
  WIN32_FIND_DATAW d{};
  d.dwFileAttributes = attrs;
  d.ftCreationTime = ft(n->created);
  d.ftLastAccessTime = ft(n->accessed);
  d.ftLastWriteTime = ft(n->written);
  d.nFileSizeHigh = DWORD(uint64_t(n->size) >> 32);
  d.nFileSizeLow = DWORD(uint64_t(n->size));
  size_t len = std::min<size_t>(name.size(), MAX_PATH - 1);
  std::copy_n(name.data(), len, d.cFileName);
  return d;
}

}  // namespace

HANDLE Sim::FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) {
  if (auto f = s_->enter("FindFirstFileW")) return State::fail(*f);
  std::unique_lock lk(s_->mu);
  auto f = s_->resolve(lk, pattern, kSelf);
  if (f.err) return State::fail(f.err);
  auto h = std::make_shared<Handle>();
  h->find = true;
  bool wild = f.name.find_first_of(u"*?") != std::u16string::npos;
  if (!wild) {
    if (!f.node) return State::fail(ERROR_FILE_NOT_FOUND);
    h->found.push_back(findData(f.node, f.node->name, s_->attrsOf(f.node)));
  } else {
    Node* dir = f.parent;
    if (DWORD e = s_->populate(lk, dir, kSelf)) return State::fail(e);
    std::string pat = fold(f.name);
    if (dir->parent && match(pat, ".")) {
      h->found.push_back(findData(dir, u".", s_->attrsOf(dir)));
      h->found.push_back(findData(dir->parent, u"..", s_->attrsOf(dir->parent)));
    }
    for (auto& [k, kid] : dir->kids)
      if (match(pat, k)) h->found.push_back(findData(kid.get(), kid->name, s_->attrsOf(kid.get())));
    if (h->found.empty()) return State::fail(ERROR_FILE_NOT_FOUND);
  }
  *data = h->found[0];
  h->next = 1;
  return s_->add(std::move(h));
}

BOOL Sim::FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  if (auto f = s_->enter("FindNextFileW")) return lastError = *f, FALSE;
  std::lock_guard l(s_->mu);
  auto h = s_->get(find, true);
  if (!h) return lastError = ERROR_INVALID_HANDLE, FALSE;
  if (h->next >= h->found.size()) return lastError = ERROR_NO_MORE_FILES, FALSE;
  *data = h->found[h->next++];
  return TRUE;
}

BOOL Sim::FindClose(HANDLE find) {
  if (auto f = s_->enter("FindClose")) return lastError = *f, FALSE;
  std::lock_guard l(s_->mu);
  auto it = s_->handles.find(reinterpret_cast<uintptr_t>(find));
  if (it == s_->handles.end() || !it->second->find) return lastError = ERROR_INVALID_HANDLE, FALSE;
  s_->handles.erase(it);
  return TRUE;
}

BOOL Sim::ReadDirectoryChangesW(HANDLE dir, void* buf, DWORD len, BOOL subtree, DWORD filter, DWORD* returned,
                                OVERLAPPED* ov, void*) {
  if (returned) *returned = 0;
  if (auto f = s_->enter("ReadDirectoryChangesW")) return lastError = *f, FALSE;
  std::unique_lock lk(s_->mu);
  auto h = s_->get(dir);
  if (!h) return lastError = ERROR_INVALID_HANDLE, FALSE;
  if (!h->node->dir || !(h->access & FILE_LIST_DIRECTORY)) return lastError = ERROR_ACCESS_DENIED, FALSE;
  if (ov || !buf || len < 16 || !returned) return lastError = ERROR_INVALID_PARAMETER, FALSE;
  if (reinterpret_cast<uintptr_t>(buf) % 4) return lastError = 998, FALSE;  // ERROR_NOACCESS
  if (!h->watching) {
    h->watching = true;
    h->room = len;
    s_->cv.notify_all();
  }
  h->subtree = subtree;
  h->filter = filter;
  s_->cv.wait(lk, [&] { return s_->stopped || h->closed || h->overflow || !h->events.empty(); });
  if (s_->stopped || h->closed) return lastError = ERROR_OPERATION_ABORTED, FALSE;
  if (h->overflow) {
    h->overflow = false;
    if (s_->overflowAsError) return lastError = ERROR_NOTIFY_ENUM_DIR, FALSE;
    return TRUE;
  }
  auto* out = static_cast<char*>(buf);
  DWORD at = 0, last = 0;
  bool any = false;
  while (!h->events.empty()) {
    auto& [action, name] = h->events.front();
    DWORD rec = DWORD((12 + name.size() * 2 + 3) & ~size_t(3));
    if (at + rec > len) break;
    FILE_NOTIFY_INFORMATION fni{};
    fni.Action = action;
    fni.FileNameLength = DWORD(name.size() * 2);
    std::memset(out + at, 0, rec);
    std::memcpy(out + at, &fni, 12);
    std::memcpy(out + at + 12, name.data(), name.size() * 2);
    if (any) {
      DWORD next = at - last;
      std::memcpy(out + last, &next, 4);
    }
    last = at;
    any = true;
    at += rec;
    h->bytes -= rec;
    h->events.pop_front();
  }
  *returned = at;
  return TRUE;
}

// --- cldapi ---

Error Sim::Missing(std::string_view function) {
  std::lock_guard l(s_->cmu);
  if (s_->unexported.contains(function))
    return base::Make<LookupError>("cldapi.dll", std::string(function), ERROR_PROC_NOT_FOUND);
  return {};
}

HRESULT Sim::CfRegisterSyncRoot(LPCWSTR root, const CF_SYNC_REGISTRATION* reg, const CF_SYNC_POLICIES* pol,
                                CF_REGISTER_FLAGS flags) {
  if (auto f = s_->enter("CfRegisterSyncRoot")) return HRESULT(*f);
  if (!root || !reg || !pol || reg->StructSize < sizeof(CF_SYNC_REGISTRATION) ||
      pol->StructSize < sizeof(CF_SYNC_POLICIES) || !reg->ProviderName || !reg->ProviderVersion ||
      std::u16string_view(reg->ProviderName).size() > 255 || std::u16string_view(reg->ProviderVersion).size() > 255 ||
      reg->SyncRootIdentityLength > 65536 || reg->FileIdentityLength > 4096)
    return E_INVALIDARG;
  std::unique_lock lk(s_->mu);
  auto f = s_->resolve(lk, root, kSelf);
  if (f.err) return HRESULT_FROM_WIN32(f.err);
  if (!f.node || !f.node->dir) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  Node* n = f.node;
  RootReg* r = nullptr;
  for (auto& e : s_->roots) {
    if (e.node == n) r = &e;
    else if (State::below(n, e.node) || State::below(e.node, n)) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST);
  }
  if (!r) {
    if (flags & CF_REGISTER_FLAG_UPDATE) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_SYNC_ROOT);
    r = &s_->roots.emplace_back();
    r->node = n;
  }
  r->identity.assign(static_cast<const char*>(reg->SyncRootIdentity), reg->SyncRootIdentityLength);
  r->provider = reg->ProviderName;
  r->version = reg->ProviderVersion;
  r->policies = *pol;
  r->flags = flags;
  n->ph = true;
  n->inSync = flags & CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT;
  n->partial = !(flags & CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT);
  return S_OK;
}

HRESULT Sim::CfUnregisterSyncRoot(LPCWSTR root) {
  if (auto f = s_->enter("CfUnregisterSyncRoot")) return HRESULT(*f);
  std::unique_lock lk(s_->mu);
  auto parts = s_->parse(std::u16string_view(root ? root : u""));
  Node* n = parts ? s_->walk(*parts, parts->size()) : nullptr;
  auto it = std::find_if(s_->roots.begin(), s_->roots.end(), [&](auto& r) { return r.node == n; });
  if (!n || it == s_->roots.end()) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT);
  if (it->conn) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST);
  // Content that is here stays as plain items; what is only in the cloud goes.
  std::function<void(Node*)> plain = [&](Node* d) {
    std::vector<Node*> kids;
    for (auto& [k, kid] : d->kids) kids.push_back(kid.get());
    for (Node* k : kids) {
      if (k->ph && ((!k->dir && !k->hydrated()) || (k->dir && k->partial))) {
        s_->notify(k, FILE_ACTION_REMOVED, s_->nameFilter(k));
        s_->bury(k);
        continue;
      }
      if (k->dir) plain(k);
      k->ph = false;
      k->identity.clear();
      k->inSync = false;
      k->pin = CF_PIN_STATE_UNSPECIFIED;
    }
  };
  plain(n);
  n->ph = false;
  n->partial = false;
  s_->roots.erase(it);
  return S_OK;
}

HRESULT Sim::CfConnectSyncRoot(LPCWSTR root, const CF_CALLBACK_REGISTRATION* table, const void* context,
                               CF_CONNECT_FLAGS flags, CF_CONNECTION_KEY* key) {
  if (auto f = s_->enter("CfConnectSyncRoot")) return HRESULT(*f);
  if (!root || !table || !key) return E_INVALIDARG;
  std::lock_guard l(s_->mu);
  auto parts = s_->parse(std::u16string_view(root));
  Node* n = parts ? s_->walk(*parts, parts->size()) : nullptr;
  RootReg* r = nullptr;
  for (auto& e : s_->roots)
    if (n && e.node == n) r = &e;
  if (!r) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_SYNC_ROOT);
  if (r->conn) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_ALREADY_CONNECTED);
  r->table.clear();
  for (const CF_CALLBACK_REGISTRATION* e = table; e->Type != CF_CALLBACK_TYPE_NONE; e++) r->table.push_back(*e);
  r->connectFlags = flags;
  r->context = context;
  r->conn = s_->nextConn++;
  *key = r->conn;
  return S_OK;
}

HRESULT Sim::CfDisconnectSyncRoot(CF_CONNECTION_KEY key) {
  if (auto f = s_->enter("CfDisconnectSyncRoot")) return HRESULT(*f);
  std::unique_lock lk(s_->mu);
  RootReg* r = s_->rootByConn(key);
  if (!r) return E_INVALIDARG;
  s_->expire();
  r->conn = 0;
  for (auto& [k, q] : s_->requests)
    if (q->conn == key && !q->done) {
      q->done = true;
      q->status = kNotRunning;
    }
  std::erase_if(s_->transfers, [&](auto& e) { return State::below(e.second, r->node); });
  s_->cv.notify_all();
  // Callbacks already on their way may still arrive during the call, none after it.
  s_->cv.wait(lk, [&] { return s_->inflight[key] == 0; });
  return S_OK;
}

HRESULT Sim::CfExecute(const CF_OPERATION_INFO* op, CF_OPERATION_PARAMETERS* p) {
  if (auto f = s_->enter("CfExecute")) return HRESULT(*f);
  if (!op || !p || op->StructSize != sizeof(CF_OPERATION_INFO)) return E_INVALIDARG;
  std::lock_guard l(s_->mu);
  s_->expire();  // an answer that comes too late finds its request given up
  Answer a;
  a.type = op->Type;
  a.transfer = op->TransferKey;
  a.request = op->RequestKey;
  bool changed = false;  // something a waiting call looks at
  auto done = [&](HRESULT hr) {
    a.result = hr;
    s_->answers.push_back(a);
    s_->answered.notify_all();
    if (changed) s_->cv.notify_all();
    return hr;
  };
  switch (op->Type) {
    case CF_OPERATION_TYPE_TRANSFER_DATA:
      a.flags = p->TransferData.Flags;
      a.status = p->TransferData.CompletionStatus;
      a.offset = p->TransferData.Offset;
      a.length = p->TransferData.Length;
      break;
    case CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS:
      a.flags = p->TransferPlaceholders.Flags;
      a.status = p->TransferPlaceholders.CompletionStatus;
      a.count = p->TransferPlaceholders.PlaceholderCount;
      break;
    default:
      a.flags = p->AckDelete.Flags;
      a.status = p->AckDelete.CompletionStatus;
  }
  RootReg* r = s_->rootByConn(op->ConnectionKey);
  if (!r) return done(E_INVALIDARG);
  switch (op->Type) {
    case CF_OPERATION_TYPE_TRANSFER_DATA: {
      auto& t = p->TransferData;
      if (p->ParamSize != kTransferDataParamSize) return done(E_INVALIDARG);
      auto it = s_->transfers.find(op->TransferKey);
      if (it == s_->transfers.end()) return done(HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_REQUEST_CANCELED));
      // The answer carries the keys of its own request.
      if (auto f = s_->fetches.find(op->RequestKey); f == s_->fetches.end() || f->second != op->TransferKey)
        return done(HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST));
      Node* n = it->second;
      if (t.CompletionStatus != 0) {
        for (auto& [k, q] : s_->requests)
          if (q->node == n && q->type == CF_CALLBACK_TYPE_FETCH_DATA && !q->done &&
              (t.Length <= 0 || (q->off < t.Offset + t.Length && t.Offset < q->off + std::max<int64_t>(q->len, 1)))) {
            q->done = true;
            q->status = t.CompletionStatus;
            changed = true;
          }
        return done(S_OK);
      }
      if (rules::TransferBreaks(t.Offset, t.Length, n->size, t.Flags, t.Buffer))
        return done(HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST));
      bool was = n->hydrated();
      if (!s_->discard) n->data.write(t.Offset, static_cast<const char*>(t.Buffer), size_t(t.Length));
      n->have.add(t.Offset, t.Offset + t.Length);
      for (auto& [k, q] : s_->requests)
        if (q->node == n && q->type == CF_CALLBACK_TYPE_FETCH_DATA && !q->done && n->have.covers(q->off, q->off + q->len)) {
          q->done = true;
          q->status = 0;
          changed = true;
        }
      if (!was && n->hydrated()) s_->notify(n, FILE_ACTION_MODIFIED, FILE_NOTIFY_CHANGE_ATTRIBUTES);
      break;
    }
    case CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS: {
      auto& t = p->TransferPlaceholders;
      if (p->ParamSize != kTransferPlaceholdersParamSize) return done(E_INVALIDARG);
      auto it = s_->requests.find(op->RequestKey);
      if (it == s_->requests.end() || it->second->type != CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS || it->second->done)
        return done(HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST));
      auto q = it->second;
      if (t.PlaceholderCount && !t.PlaceholderArray) return done(E_INVALIDARG);
      if (t.CompletionStatus == 0) {
        bool all = true;
        for (DWORD i = 0; i < t.PlaceholderCount; i++) {
          t.PlaceholderArray[i].Result = s_->createOne(q->node, t.PlaceholderArray[i]);
          all = all && t.PlaceholderArray[i].Result == S_OK;
        }
        t.EntriesProcessed = t.PlaceholderCount;
        if ((t.Flags & CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION) && all &&
            t.PlaceholderTotalCount <= t.PlaceholderCount)
          q->node->partial = false;
      }
      q->done = true;
      q->status = t.CompletionStatus;
      changed = true;
      break;
    }
    case CF_OPERATION_TYPE_ACK_DELETE:
    case CF_OPERATION_TYPE_ACK_RENAME: {
      if (p->ParamSize != kAckParamSize) return done(E_INVALIDARG);
      auto it = s_->requests.find(op->RequestKey);
      CF_CALLBACK_TYPE want =
          op->Type == CF_OPERATION_TYPE_ACK_DELETE ? CF_CALLBACK_TYPE_NOTIFY_DELETE : CF_CALLBACK_TYPE_NOTIFY_RENAME;
      if (it == s_->requests.end() || it->second->type != want || it->second->done)
        return done(HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST));
      it->second->done = true;
      it->second->status = p->AckDelete.CompletionStatus;
      changed = true;
      break;
    }
    default:
      return done(E_INVALIDARG);
  }
  // A valid answer resets the timeout of every request of the provider.
  auto later = s_->clock->Now() + s_->timeout;
  for (auto& [k, q] : s_->requests)
    if (q->conn == op->ConnectionKey) q->until = later;
  return done(S_OK);
}

HRESULT Sim::CfReportProviderProgress(CF_CONNECTION_KEY key, CF_TRANSFER_KEY transfer, LARGE_INTEGER,
                                      LARGE_INTEGER completed) {
  if (auto f = s_->enter("CfReportProviderProgress")) return HRESULT(*f);
  std::lock_guard l(s_->mu);
  if (!s_->rootByConn(key)) return E_INVALIDARG;
  s_->progress.push_back({transfer, completed});
  return S_OK;
}

HRESULT Sim::CfCreatePlaceholders(LPCWSTR base, CF_PLACEHOLDER_CREATE_INFO* infos, DWORD count, CF_CREATE_FLAGS flags,
                                  DWORD* processed) {
  if (processed) *processed = 0;
  if (auto f = s_->enter("CfCreatePlaceholders")) return HRESULT(*f);
  if (!base || (count && !infos)) return E_INVALIDARG;
  std::lock_guard l(s_->mu);
  auto parts = s_->parse(std::u16string_view(base));
  Node* dir = parts ? s_->walk(*parts, parts->size()) : nullptr;
  if (!dir || !dir->dir) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  if (!s_->rootOf(dir)) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT);
  HRESULT first = S_OK;
  for (DWORD i = 0; i < count; i++) {
    infos[i].Result = s_->createOne(dir, infos[i]);
    if (processed) *processed = i + 1;
    if (infos[i].Result != S_OK && first == S_OK) first = infos[i].Result;
    if (infos[i].Result != S_OK && (flags & 1)) break;
  }
  return first;
}

namespace {
constexpr auto mayWrite = rules::MayWrite;
constexpr auto mayRead = rules::MayRead;
}  // namespace

HRESULT Sim::CfUpdatePlaceholder(HANDLE h, const CF_FS_METADATA* meta, const void* identity, DWORD identityLen,
                                 const CF_FILE_RANGE*, DWORD, CF_UPDATE_FLAGS flags, USN* usn, OVERLAPPED*) {
  if (auto f = s_->enter("CfUpdatePlaceholder")) return HRESULT(*f);
  std::lock_guard l(s_->mu);
  auto hd = s_->get(h);
  if (!hd) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  Node* n = hd->node;
  if (!mayWrite(hd->access)) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_ACCESS_DENIED);
  if (!n->ph) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE);
  if (identityLen > 4096) return E_INVALIDARG;
  if ((flags & CF_UPDATE_FLAG_VERIFY_IN_SYNC) && !n->inSync) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
  bool dehydrate = (flags & CF_UPDATE_FLAG_DEHYDRATE) && !n->dir;
  if (dehydrate) {
    if (n->pin == CF_PIN_STATE_PINNED) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_PINNED);
    if (!n->inSync && !(flags & CF_UPDATE_FLAG_MARK_IN_SYNC)) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
    if (s_->dataOpen(n, hd.get())) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_IN_USE);
  }
  DWORD was = s_->attrsOf(n);
  bool touched = false;
  if (meta) {
    const FILE_BASIC_INFO& b = meta->BasicInfo;
    if (b.CreationTime) n->created = b.CreationTime;
    if (b.LastAccessTime) n->accessed = b.LastAccessTime;
    if (b.LastWriteTime) n->written = b.LastWriteTime;
    if (b.ChangeTime) n->changed = b.ChangeTime;
    if (b.FileAttributes) n->user = (b.FileAttributes & kUserBits) | (n->dir ? 0 : (n->user & FILE_ATTRIBUTE_ARCHIVE));
    if (!n->dir) {
      n->size = meta->FileSize;
      n->have.clip(n->size);
      n->data.truncate(n->size);
    }
    touched = true;
  }
  if (identity) n->identity.assign(static_cast<const char*>(identity), identityLen);
  if (flags & CF_UPDATE_FLAG_MARK_IN_SYNC) {
    n->inSync = true;
    n->modified = 0;
  }
  if (flags & CF_UPDATE_FLAG_CLEAR_IN_SYNC) n->inSync = false;
  if (dehydrate) s_->dehydrate(n);
  if (n->dir && (flags & CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION)) n->partial = true;
  if (n->dir && (flags & CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION)) n->partial = false;
  if (usn) *usn = s_->usn++;
  if (touched) s_->notify(n, FILE_ACTION_MODIFIED, FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE);
  else if (s_->attrsOf(n) != was) s_->notify(n, FILE_ACTION_MODIFIED, FILE_NOTIFY_CHANGE_ATTRIBUTES);
  return S_OK;
}

HRESULT Sim::CfGetPlaceholderInfo(HANDLE h, CF_PLACEHOLDER_INFO_CLASS cls, void* buf, DWORD len, DWORD* returned) {
  if (returned) *returned = 0;
  if (auto f = s_->enter("CfGetPlaceholderInfo")) return HRESULT(*f);
  std::lock_guard l(s_->mu);
  auto hd = s_->get(h);
  if (!hd) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  const Node* n = hd->node;
  if (!n->ph) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE);
  RootReg* r = s_->rootOf(n);
  rules::PlaceholderState st{.pin = n->pin,
                             .inSync = n->inSync,
                             .fileId = LARGE_INTEGER(n->id),
                             .rootId = r ? LARGE_INTEGER(r->node->id) : 0,
                             .onDisk = n->dir ? 0 : n->have.bytes(),
                             .modified = n->modified,
                             .identity = n->identity};
  return rules::PlaceholderInfo(cls, st, buf, len, returned);
}

HRESULT Sim::CfSetPinState(HANDLE h, CF_PIN_STATE state, CF_SET_PIN_FLAGS flags, OVERLAPPED*) {
  if (auto f = s_->enter("CfSetPinState")) return HRESULT(*f);
  std::lock_guard l(s_->mu);
  auto hd = s_->get(h);
  if (!hd) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (!mayRead(hd->access)) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_ACCESS_DENIED);
  if (!hd->node->ph) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE);
  if (state > CF_PIN_STATE_INHERIT) return E_INVALIDARG;
  s_->setPin(hd->node, state, flags & CF_SET_PIN_FLAG_RECURSE);
  return S_OK;
}

HRESULT Sim::CfSetInSyncState(HANDLE h, CF_IN_SYNC_STATE state, CF_SET_IN_SYNC_FLAGS, USN* usn) {
  if (auto f = s_->enter("CfSetInSyncState")) return HRESULT(*f);
  std::lock_guard l(s_->mu);
  auto hd = s_->get(h);
  if (!hd) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (!mayWrite(hd->access)) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_ACCESS_DENIED);
  Node* n = hd->node;
  if (!n->ph) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE);
  if (usn && *usn != 0) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
  n->inSync = state == CF_IN_SYNC_STATE_IN_SYNC;
  if (n->inSync) n->modified = 0;
  return S_OK;
}

HRESULT Sim::CfHydratePlaceholder(HANDLE h, LARGE_INTEGER, LARGE_INTEGER, CF_HYDRATE_FLAGS, OVERLAPPED*) {
  if (auto f = s_->enter("CfHydratePlaceholder")) return HRESULT(*f);
  std::unique_lock lk(s_->mu);
  auto hd = s_->get(h);
  if (!hd) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (!mayRead(hd->access)) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_ACCESS_DENIED);
  Node* n = hd->node;
  if (!n->ph) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE);
  if (n->dir) return S_OK;
  return HRESULT_FROM_WIN32(s_->hydrate(lk, n, kSelf, true));
}

HRESULT Sim::CfConvertToPlaceholder(HANDLE h, const void* identity, DWORD identityLen, CF_CONVERT_FLAGS flags, USN* usn,
                                    OVERLAPPED*) {
  if (auto f = s_->enter("CfConvertToPlaceholder")) return HRESULT(*f);
  std::lock_guard l(s_->mu);
  auto hd = s_->get(h);
  if (!hd) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (!mayWrite(hd->access)) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_ACCESS_DENIED);
  Node* n = hd->node;
  if (!s_->rootOf(n)) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT);
  if (identityLen > 4096) return E_INVALIDARG;
  if ((flags & CF_CONVERT_FLAG_DEHYDRATE) && !identity && n->identity.empty()) return E_INVALIDARG;
  if (!n->ph) {
    n->ph = true;
    n->have = Ranges{};
    n->have.add(0, n->size);
    n->modified = 0;
    n->partial = n->dir && (flags & 4);
  }
  if (identity) n->identity.assign(static_cast<const char*>(identity), identityLen);
  n->inSync = flags & CF_CONVERT_FLAG_MARK_IN_SYNC;
  if ((flags & CF_CONVERT_FLAG_DEHYDRATE) && !n->dir) {
    if (s_->dataOpen(n, hd.get())) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_IN_USE);
    s_->dehydrate(n);
  }
  if (usn) *usn = s_->usn++;
  return S_OK;
}

HRESULT Sim::CfRevertPlaceholder(HANDLE h, CF_REVERT_FLAGS, OVERLAPPED*) {
  if (auto f = s_->enter("CfRevertPlaceholder")) return HRESULT(*f);
  std::unique_lock lk(s_->mu);
  auto hd = s_->get(h);
  if (!hd) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (!mayWrite(hd->access)) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_ACCESS_DENIED);
  Node* n = hd->node;
  if (!n->ph) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE);
  if (DWORD e = s_->hydrate(lk, n, kSelf, true)) return HRESULT_FROM_WIN32(e);
  n->ph = false;
  n->identity.clear();
  n->inSync = false;
  n->pin = CF_PIN_STATE_UNSPECIFIED;
  n->partial = false;
  return S_OK;
}

// --- the test's view ---

std::optional<Sim::Item> Sim::Look(std::string_view path) {
  std::lock_guard l(s_->mu);
  auto parts = s_->parse(path);
  Node* n = parts ? s_->walk(*parts, parts->size()) : nullptr;
  if (!n) return std::nullopt;
  Item i;
  i.name = base::ToUtf8(n->name);
  i.dir = n->dir;
  i.attrs = s_->attrsOf(n);
  i.placeholder = n->ph;
  i.identity = n->identity;
  i.inSync = n->inSync;
  i.pin = n->pin;
  i.hydrated = n->hydrated();
  i.partial = n->dir && n->ph && n->partial;
  i.size = n->size;
  i.onDisk = n->dir ? 0 : (n->ph ? n->have.bytes() : n->size);
  i.modified = n->modified;
  i.data = n->data.all(n->size);
  return i;
}

std::vector<std::string> Sim::Tree(std::string_view dir) {
  std::lock_guard l(s_->mu);
  auto parts = s_->parse(dir);
  Node* n = parts ? s_->walk(*parts, parts->size()) : nullptr;
  std::vector<std::string> out;
  if (!n) return out;
  std::function<void(const Node*, const std::string&)> rec = [&](const Node* d, const std::string& at) {
    for (auto& [k, kid] : d->kids) {
      std::string p = at.empty() ? base::ToUtf8(kid->name) : at + "/" + base::ToUtf8(kid->name);
      out.push_back(p);
      if (kid->dir) rec(kid.get(), p);
    }
  };
  rec(n, "");
  return out;
}

// --- the user and other programs ---

Result<std::string> Sim::Read(std::string_view path, int64_t offset, int64_t length) {
  std::unique_lock lk(s_->mu);
  auto f = s_->resolve(lk, base::ToUtf16(path), kExplorer);
  if (f.err) return base::Fail(Win32(f.err));
  if (!f.node) return base::Fail(Win32(ERROR_FILE_NOT_FOUND));
  Node* n = f.node;
  if (n->dir) return base::Fail(Win32(ERROR_ACCESS_DENIED));
  if (!s_->shares(n, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))
    return base::Fail(Win32(ERROR_SHARING_VIOLATION));
  if (length < 0) length = std::max<int64_t>(0, n->size - offset);
  std::string out(size_t(length), '\0');
  size_t got = 0;
  if (DWORD e = s_->readAt(lk, n, kExplorer, offset, out.size(), out.data(), &got)) return base::Fail(Win32(e));
  out.resize(got);
  return out;
}

Result<std::vector<std::string>> Sim::Browse(std::string_view path) {
  std::unique_lock lk(s_->mu);
  auto f = s_->resolve(lk, base::ToUtf16(path), kExplorer);
  if (f.err) return base::Fail(Win32(f.err));
  if (!f.node || !f.node->dir) return base::Fail(Win32(ERROR_PATH_NOT_FOUND));
  uint64_t id = f.node->id;
  if (DWORD e = s_->populate(lk, f.node, kExplorer)) return base::Fail(Win32(e));
  f = s_->resolve(lk, base::ToUtf16(path), kExplorer);
  if (!f.node || f.node->id != id) return base::Fail(Win32(ERROR_PATH_NOT_FOUND));
  std::vector<std::string> out;
  for (auto& [k, kid] : f.node->kids) out.push_back(base::ToUtf8(kid->name));
  return out;
}

Error Sim::Pin(std::string_view path) { return pinAs(path, CF_PIN_STATE_PINNED); }
Error Sim::Unpin(std::string_view path) { return pinAs(path, CF_PIN_STATE_UNPINNED); }
Error Sim::Unspecify(std::string_view path) { return pinAs(path, CF_PIN_STATE_UNSPECIFIED); }

Error Sim::pinAs(std::string_view path, CF_PIN_STATE state) {
  std::unique_lock lk(s_->mu);
  auto f = s_->resolve(lk, base::ToUtf16(path), kExplorer);
  if (f.err) return Win32(f.err);
  if (!f.node) return Win32(ERROR_FILE_NOT_FOUND);
  if (!f.node->ph) return Win32(ERROR_NOT_A_CLOUD_FILE);
  s_->setPin(f.node, state, true);
  return {};
}

Error Sim::Write(std::string_view path, std::string_view data) {
  std::unique_lock lk(s_->mu);
  auto f = s_->resolve(lk, base::ToUtf16(path), kExplorer);
  if (f.err) return Win32(f.err);
  Node* n = f.node;
  if (n && n->dir) return Win32(ERROR_ACCESS_DENIED);
  if (n && (n->user & FILE_ATTRIBUTE_READONLY)) return Win32(ERROR_ACCESS_DENIED);
  if (n && !s_->shares(n, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))
    return Win32(ERROR_SHARING_VIOLATION);
  if (!n) {
    n = s_->make(f.parent, f.name, false);
    s_->notify(n, FILE_ACTION_ADDED, FILE_NOTIFY_CHANGE_FILE_NAME);
  } else if (n->ph && !n->hydrated()) {
    if (DWORD e = s_->hydrate(lk, n, kExplorer, false)) return Win32(e);
  }
  n->data.clear();
  n->size = 0;
  n->have = Ranges{};
  if (n->ph) n->modified = 0;
  if (DWORD e = s_->writeAt(lk, n, kExplorer, 0, data)) return Win32(e);
  return {};
}

Error Sim::Mkdir(std::string_view path) {
  std::unique_lock lk(s_->mu);
  auto f = s_->resolve(lk, base::ToUtf16(path), kExplorer);
  if (f.err) return Win32(f.err);
  if (f.node) return Win32(ERROR_ALREADY_EXISTS);
  Node* n = s_->make(f.parent, f.name, true);
  s_->notify(n, FILE_ACTION_ADDED, FILE_NOTIFY_CHANGE_DIR_NAME);
  return {};
}

Error Sim::Rename(std::string_view from, std::string_view to) {
  std::unique_lock lk(s_->mu);
  if (DWORD e = s_->move(lk, base::ToUtf16(from), base::ToUtf16(to), 0, kExplorer)) return Win32(e);
  return {};
}

Error Sim::Delete(std::string_view path) {
  std::unique_lock lk(s_->mu);
  if (DWORD e = s_->remove(lk, base::ToUtf16(path), kExplorer, false, true)) return Win32(e);
  return {};
}

Error Sim::Recycle(std::string_view path) {
  std::unique_lock lk(s_->mu);
  auto f = s_->resolve(lk, base::ToUtf16(path), kExplorer);
  if (f.err) return Win32(f.err);
  if (!f.node) return Win32(ERROR_FILE_NOT_FOUND);
  Node* bin = State::child(s_->volume.get(), u"$Recycle.Bin");
  if (!bin) {
    bin = s_->make(s_->volume.get(), u"$Recycle.Bin", true);
    bin->user = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  }
  Node* mine = State::child(bin, u"S-1-5-21-1000");
  if (!mine) mine = s_->make(bin, u"S-1-5-21-1000", true);
  std::u16string name = f.node->name;
  size_t dot = name.rfind(u'.');
  std::u16string ext = dot == std::u16string::npos || f.node->dir ? u"" : name.substr(dot);
  std::string id = std::to_string(f.node->id);
  std::u16string to = u"C:\\$Recycle.Bin\\S-1-5-21-1000\\$R" + base::ToUtf16(id) + ext;
  if (DWORD e = s_->move(lk, base::ToUtf16(path), to, 0, kExplorer, true)) return Win32(e);
  return {};
}

Sim::Held& Sim::Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    this->~Held();
    s_ = o.s_;
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

Sim::Held::~Held() {
  if (!h_) return;
  std::lock_guard l(s_->s_->mu);
  s_->s_->handles.erase(reinterpret_cast<uintptr_t>(h_));
  s_->s_->cv.notify_all();
  h_ = nullptr;
}

Result<Sim::Held> Sim::Hold(std::string_view path, DWORD access, DWORD share) {
  std::unique_lock lk(s_->mu);
  HANDLE h = s_->open(lk, base::ToUtf16(path), access, share, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, kExplorer);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(Win32(lastError));
  return Held(this, h);
}

bool Sim::WaitWatching(std::chrono::milliseconds limit) {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, limit, [&] {
    for (auto& [k, h] : s_->handles)
      if (h->watching && !h->closed) return true;
    return false;
  });
}

void Sim::LoseNotifications() {
  std::lock_guard l(s_->mu);
  for (auto& [k, h] : s_->handles)
    if (h->watching) {
      h->overflow = true;
      h->events.clear();
      h->bytes = 0;
    }
  s_->cv.notify_all();
}

Result<CF_TRANSFER_KEY> Sim::RequestData(std::string_view path, int64_t reqOff, int64_t reqLen, int64_t optOff,
                                         int64_t optLen) {
  std::lock_guard l(s_->mu);
  auto parts = s_->parse(path);
  Node* n = parts ? s_->walk(*parts, parts->size()) : nullptr;
  if (!n || n->dir || !n->ph) return base::Fail(Win32(ERROR_FILE_NOT_FOUND));
  RootReg* r = s_->rootOf(n);
  if (!State::callbackFor(r, CF_CALLBACK_TYPE_FETCH_DATA)) return base::Fail(Win32(ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING));
  CF_TRANSFER_KEY t = s_->nextKey++;
  s_->transfers[t] = n;
  auto q = s_->request(CF_CALLBACK_TYPE_FETCH_DATA, r, n);
  q->transfer = t;
  s_->fetches[q->key] = t;
  q->off = reqOff;
  q->len = reqLen;
  auto c = s_->call(r, n, CF_CALLBACK_TYPE_FETCH_DATA, kExplorer);
  c->info.TransferKey = t;
  c->info.RequestKey = q->key;
  c->params.ParamSize = 60;
  c->params.FetchData.RequiredFileOffset = reqOff;
  c->params.FetchData.RequiredLength = reqLen;
  c->params.FetchData.OptionalFileOffset = optOff;
  c->params.FetchData.OptionalLength = optLen;
  s_->deliver(std::move(c), r);
  return t;
}

Error Sim::CancelData(std::string_view path, CF_TRANSFER_KEY key, int64_t offset, int64_t length) {
  std::lock_guard l(s_->mu);
  auto parts = s_->parse(path);
  Node* n = parts ? s_->walk(*parts, parts->size()) : nullptr;
  if (!n) return Win32(ERROR_FILE_NOT_FOUND);
  RootReg* r = s_->rootOf(n);
  if (!State::callbackFor(r, CF_CALLBACK_TYPE_CANCEL_FETCH_DATA)) return Win32(ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING);
  if (length <= 0) s_->transfers.erase(key);
  for (auto& [k, q] : s_->requests)
    if (q->transfer == key && !q->done && (length <= 0 || (q->off < offset + length && offset < q->off + q->len))) {
      q->done = true;
      q->status = STATUS_CLOUD_FILE_REQUEST_CANCELED;
    }
  auto c = s_->call(r, n, CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, kExplorer);
  c->info.TransferKey = key;
  c->params.ParamSize = 24;
  c->params.Cancel.Flags = CF_CALLBACK_CANCEL_FLAG_IO_ABORTED;
  c->params.Cancel.FetchData.FileOffset = offset;
  c->params.Cancel.FetchData.Length = length;
  s_->deliver(std::move(c), r);
  s_->cv.notify_all();
  return {};
}

std::vector<Sim::Answer> Sim::Answers() {
  std::lock_guard l(s_->mu);
  return s_->answers;
}

bool Sim::WaitAnswers(const std::function<bool(const std::vector<Answer>&)>& done, std::chrono::milliseconds limit) {
  std::unique_lock lk(s_->mu);
  return s_->answered.wait_for(lk, limit, [&] { return done(s_->answers); });
}

std::vector<std::pair<CF_TRANSFER_KEY, int64_t>> Sim::Progress() {
  std::lock_guard l(s_->mu);
  return s_->progress;
}

// --- faults, switches, counters ---

void Sim::Fault(std::string function, uint32_t code, int times, int skip) {
  std::lock_guard l(s_->cmu);
  s_->faults[std::move(function)].push_back({code, times, skip});
}

void Sim::Unexport(std::string function) {
  std::lock_guard l(s_->cmu);
  s_->unexported.insert(std::move(function));
}

void Sim::OverflowAsError(bool on) {
  std::lock_guard l(s_->mu);
  s_->overflowAsError = on;
}

void Sim::DiscardContent(bool on) {
  std::lock_guard l(s_->mu);
  s_->discard = on;
}

void Sim::RequestTimeout(std::chrono::milliseconds t) {
  std::lock_guard l(s_->mu);
  s_->timeout = t;
}

void Sim::UseClock(base::Clock& clock) {
  std::lock_guard l(s_->mu);
  s_->clock = &clock;
}

std::vector<std::string> Sim::Expired() {
  std::lock_guard l(s_->mu);
  s_->expire();
  return s_->expired;
}

std::vector<std::string> Sim::Pending() {
  std::lock_guard l(s_->mu);
  s_->expire();
  std::vector<std::string> out;
  for (auto& [k, q] : s_->requests)
    if (!q->done) out.push_back(s_->describe(*q));
  return out;
}

std::map<std::string, uint64_t> Sim::Calls() {
  std::lock_guard l(s_->cmu);
  return s_->calls;
}

uint64_t Sim::Calls(std::string_view function) {
  std::lock_guard l(s_->cmu);
  auto it = s_->calls.find(std::string(function));
  return it == s_->calls.end() ? 0 : it->second;
}

uint64_t Sim::TotalCalls() {
  std::lock_guard l(s_->cmu);
  uint64_t n = 0;
  for (auto& [k, v] : s_->calls) n += v;
  return n;
}

void Sim::ResetCalls() {
  std::lock_guard l(s_->cmu);
  s_->calls.clear();
}

}  // namespace klq::winsys
