// The sync engine's inside, for its own files and its tests: the local change tracker and the
// engine with its helpers for the pass, the apply, the on-demand sections and the push side. The
// stored state is in deskclient/state.h; everyone else uses deskclient/engine.h.
//
// Locks, always taken in this order: run (a whole pass, or Wipe), saving (Save), mu (the state,
// short sections only, never across a server request or a Disk call). noting is taken only
// while mu is not held, around one journal append.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "deskclient/api.h"
#include "deskclient/disk.h"
#include "deskclient/engine.h"
#include "deskclient/state.h"
#include "deskclient/pathindex.h"
#include "base/recordmap.h"
#include "deskclient/records.h"

namespace klq::dc {

using base::Context;

// --- the local change tracker ---

struct retry {
  int tries = 0;
  std::chrono::system_clock::time_point at;
  bool hold = false;
};

// The paths that may differ from what the engine knows, and what became of their sends; guarded by
// the engine's mu and never saved.
struct tracker {
  std::map<std::string, std::chrono::system_clock::time_point> dirty;
  std::set<std::string> came;
  std::map<std::string, retry> later;
  std::map<std::string, std::string> unsent;
  // A kept file that is a known item moved there -> the old places that wait for it: they are
  // looked at again with it, once it is sent, moved on or deleted.
  std::map<std::string, std::set<std::string>> behind;
  // An item the server holds under one of the push's temporary names, which its own move is to
  // take it out of -> the path its local copy stands at, which the apply leaves it at.
  std::map<std::string, std::string> owed;
  bool all = false;
  std::vector<std::string> first;
  std::map<std::string, bool> deletes;
  std::string sending;
  int64_t sendingSize = 0, sendingDone = 0;  // of the upload at `sending`: bytes, and those stored
  bool skipped = false;
  std::chrono::system_clock::time_point began;
};

using levels = std::vector<std::vector<goal>>;

// Proof that the engine's state lock (mu) is held. Only core::lock makes one, so an operation that
// takes a `const held&` cannot be called without the lock.
class held {
 public:
  held(const held&) = delete;
  held& operator=(const held&) = delete;

 private:
  friend class core;
  held() = default;
};

// The engine itself. Its operations are the public ones of Engine; what follows serves them.
class core final : public Engine {
 public:
  core() = default;

  void Verify() override;
  Error Save() override;
  std::pair<Report, Error> Sync(const Context& ctx) override;
  std::vector<std::string> Paths() override;
  int Wipe() override;
  std::pair<Loaded, Error> Load(const Context& ctx, const std::string& key) override;
  std::vector<std::string> Gave(const std::string& key) override;
  Result<std::unique_ptr<net::Body>> Open(const Context& ctx, const std::string& key, int64_t offset,
                                          int64_t length) override;
  bool Holds(const std::string& key, const std::string& full) override;
  std::optional<int64_t> FileSize(const std::string& key) override;
  std::optional<std::string> At(const std::string& path) override;
  std::vector<std::string> Dirs() override;
  void Touch(const std::vector<std::string>& paths) override;
  void Came(const std::vector<std::string>& paths) override;
  void TouchAll() override;
  bool Due() override;
  std::map<std::string, std::string> Unsent() override;
  std::string Sending() override;
  progress SendingNow() override;
  bool Touched() override;
  bool Allow(const Departure& d) override;
  std::pair<std::vector<std::string>, std::function<void(bool)>> FirstFiles() override;
  std::tuple<std::vector<std::string>, int, std::function<void(bool)>> Deletions() override;
  int Kept() override;
  void SendKept() override;

 private:
  friend std::unique_ptr<Engine> NewEngine(std::shared_ptr<dc::API>, std::shared_ptr<dc::Disk>,
                                           std::string);
  // Tests reach the engine's internals through this one declared seam (tests/deskclient/engine_seam.h).
  friend struct EngineSeam;

  // mu held for the life of the guard; it is the token that operations on the state ask for.
  class KLQ_SCOPED_CAPABILITY guard : public held {
   public:
    explicit guard(base::Mutex& m) KLQ_ACQUIRE(m) : l_(m) {}
    ~guard() KLQ_RELEASE() {}

   private:
    base::Lock l_;
  };
  // The analysis follows the guard out of the function, but not the making of it inside.
  guard lock() KLQ_ACQUIRE(mu) KLQ_NO_THREAD_SAFETY_ANALYSIS { return guard(mu); }

  // --- state (state.cpp) ---
  // Appends an on-demand listing to the journal of generation gen; saves the whole state when that fails.
  void note(int64_t gen, const std::string& line);
  // Reads the journals newer than the state back into it.
  void replay();

  // --- the pass (pass.cpp) ---
  // True when the folder may not match the state yet: an apply is owed.
  bool changed();
  Error pull(const Context& ctx, Report& rep);
  Error pullFeed(const Context& ctx, const Root& root);
  static void prune(nodeMap& nodes);
  std::unordered_map<std::string, std::vector<node>> kidsOf(const held&) KLQ_REQUIRES(mu);
  std::pair<levels, std::unordered_set<std::string>> goals(const held&) KLQ_REQUIRES(mu);
  int64_t now();

  // --- the apply (apply.cpp) ---
  void apply(const Context& ctx, Report& rep);
  void create(const std::string& dir, const std::vector<Entry>& ents, Report& rep);
  // Frees target for the item key of the given kind; true when that item stands there already.
  Result<bool> vacate(const std::string& target, const std::string& key, bool dir);
  Error remove(const std::string& key);
  std::optional<placed> where(const std::string& key);
  void put(const held&, const std::string& key, const std::string& path, const Entry& ent) KLQ_REQUIRES(mu);
  void forget(const std::string& key);
  void forgetLocked(const held&, const std::string& key) KLQ_REQUIRES(mu);
  void forgetTree(const std::string& key);
  void moved(const std::string& key, const std::string& from, const std::string& to);
  void movedLocked(const held&, const std::string& key, const std::string& from, const std::string& to) KLQ_REQUIRES(mu);
  void carried(const std::string& key, const std::string& from, const std::string& to);
  // Where the folder holds the item: at path (also as a plain local item there), or at a temporary
  // name at the top where a pass that stopped had left it; nothing when it is in neither place.
  Result<std::optional<std::string>> seek(const std::string& key, const std::string& path);
  // A new temporary name: at the top for a local item, or beside a server item parked by the push.
  // Parked tells one.
  std::string tmpNameLocked(const held&) KLQ_REQUIRES(mu);
  // The record filed at path of another item than key, whose item the folder does not hold there
  // (a pass stopped before its save, or the item went), moves to a temporary name, so that it
  // claims no path; what it held below that the folder shows at its place stays. Returns that
  // name, empty when nothing moved.
  std::string displace(const std::string& path, const std::string& key);
  void skip();
  // For an item at a temporary name at the top: the path it was taken from (the top of its section
  // when that was before the last start); empty for any other path.
  std::string homeOf(const std::string& path, const Entry& ent);

  // --- on-demand sections (lazy.cpp) ---
  // The path inside the root, made of server names.
  struct located {
    std::string path;
    Root root;
  };
  std::optional<located> locate(const held&, const std::string& key) KLQ_REQUIRES(mu);
  Error pullLazy(const Context& ctx, const Root& root);
  void setKids(const held&, const std::string& dir, const std::vector<Change>& kids, const Root& root) KLQ_REQUIRES(mu);
  node lazyNode(const held&, const Root& root, const std::string& dir, const Change& kid) KLQ_REQUIRES(mu);
  std::string dirKey(const held&, const std::string& root, const std::string& dir) KLQ_REQUIRES(mu);
  void doze(const Context& ctx);
  struct listing;
  std::pair<std::string, int64_t> loaded(const std::string& dir, const std::string& key, bool known,
                                         const std::vector<Change>& kids, const Root& root, Loaded& out,
                                         Error& err);

  // --- the push side (push.cpp) ---
  // The push step of a pass: sends the local changes that are due.
  Error push(const Context& ctx, Report& rep);
  // Moves items of on-demand sections to their node keys; true when one had to wait.
  bool rekey();
  // For the apply: whether a path is busy with local changes (a snapshot; needs no lock).
  std::function<bool(const std::string&)> busy();
  // For the apply: whether a path is a folder with a file kept here below it (a snapshot). Such a
  // folder moves with its files, but gives its path up to no other item.
  std::function<bool(const std::string&)> keptBelow();
  // Moves a local version out of the way to a free conflict name, to be sent as a new item; the
  // name is made for near, the path itself unless given.
  Result<std::string> aside(const std::string& path, const std::string& near = {});
  friend struct pushRun;
  bool cameIn(const std::string& path);
  void again(const std::string& path);
  void againIn(const std::string& dir);
  void done(const std::string& path);
  void stays(const std::string& path, const std::string& text);
  bool clean(const std::string& path, const Local& l);
  bool cleanLocked(const held&, const std::string& path, const Local& l) KLQ_REQUIRES(mu);
  // The dirty paths that are due now (all: every one, whatever its quiet period).
  std::vector<std::string> duePaths(const held&, bool all) KLQ_REQUIRES(mu);
  void looked(const held&, const std::string& path) KLQ_REQUIRES(mu);
  // dirty[path] = the zero time, unless a notice is there already.
  void dueNow(const held&, const std::string& path) KLQ_REQUIRES(mu);
  void doneLocked(const held&, const std::string& path) KLQ_REQUIRES(mu);
  std::optional<Root> rootOf(const held&, const std::string& key) KLQ_REQUIRES(mu);
  bool mayAdd(const held&, const std::string& key) KLQ_REQUIRES(mu);
  bool mayChange(const held&, const std::string& key) KLQ_REQUIRES(mu);
  void learn(const held&, const std::string& folder, const Root& root, const Change& c) KLQ_REQUIRES(mu);
  void unlearn(const held&, const std::string& old, const std::string& node, bool keep, const Root& root) KLQ_REQUIRES(mu);
  void relocate(const held&, const std::string& from, const std::string& to, const Root& root) KLQ_REQUIRES(mu);
  void remap(const held&, const std::string& from, const std::string& to) KLQ_REQUIRES(mu);
  void carryIn(const held&, const std::string& from, const std::string& to) KLQ_REQUIRES(mu);
  void touchEverything(const Context& ctx);
  std::string freeName(const std::string& path);
  void answerFirst(const std::vector<std::string>& paths, bool send);
  void answerDeletions(const std::vector<std::string>& keys, bool del);
  // After a no to the deletion of key: its records and those below it go, so that the apply places
  // the server's items anew, but for an item that stands at its place again (the apply put back a
  // version changed there since the question): forgotten, its placeholder would stay here for ever
  // once the server deleted it.
  void comeBack(const std::string& key);
  bool unseen(const held&, const std::string& key, const Root& root) KLQ_REQUIRES(mu);
  // Files a deletion of key removes: 1 for a file, the placed files below a folder.
  int filesOf(const held&, const std::string& key) KLQ_REQUIRES(mu);
  // Files deleted without a yes in the last ten minutes (past entries are dropped), at most one
  // over the limit.
  int recentFiles(const held&) KLQ_REQUIRES(mu);

  std::mutex run;
  std::mutex saving;
  std::mutex noting;
  base::Mutex mu;
  state st KLQ_GUARDED_BY(mu);
  // Upper-cased path -> item key, pointing into the placed map, which only put and forget change;
  // they (and moves) keep this index in step, so that it never points to a forgotten record.
  pathIndex byPath KLQ_GUARDED_BY(mu);
  bool unsaved KLQ_GUARDED_BY(mu) = false;    // the state changed since the state file was written
  bool unapplied KLQ_GUARDED_BY(mu) = false;  // the folder may not match the state yet: an apply is owed
  int64_t tmpNames KLQ_GUARDED_BY(mu) = 0;    // the temporary names made so far
  // Temporary name -> the path its item was taken from, for the items parked since the start.
  std::map<std::string, std::string> parkedFrom KLQ_GUARDED_BY(mu);
  bool online KLQ_GUARDED_BY(mu) = false;
  std::set<std::string> unpulled KLQ_GUARDED_BY(mu);  // roots whose pull failed in this pass: their trees may be behind
  // The feed roots whose change feed was read since the engine was made: what a pass that stopped
  // before its save placed or sent is in them.
  std::unordered_set<std::string> read KLQ_GUARDED_BY(mu);
  tracker loc KLQ_GUARDED_BY(mu);
  // The longest stretch the last Save held mu (read by the benchmarks).
  std::chrono::nanoseconds saveHeld{0};
};

}  // namespace klq::dc
