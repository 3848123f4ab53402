// The sync engine: its state, the sync pass, the apply and the on-demand sections.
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
#include "base/recordmap.h"
#include "deskclient/api.h"
#include "deskclient/disk.h"
#include "deskclient/pathindex.h"
#include "deskclient/records.h"

namespace klq::dc {

using base::Context;

// --- the stored state ---

using nodeMap = base::recordMap<Change>;
using placedMap = base::recordMap<placed>;

// The mirrored tree of one feed root.
struct feedTree {
  std::string Cursor;  // "cursor"
  std::string Rev;     // "rev"
  nodeMap Nodes;       // "nodes": node id -> record
};

// One listed folder of an on-demand root.
struct lazyDir {
  std::string Rev;      // "rev", left out when empty
  int64_t At = 0;       // "at": last listed, Unix seconds
  int64_t Opened = 0;   // "open", left out when 0: Windows last asked for the contents
  bool Asleep = false;  // "zz", left out when false
  std::vector<Change> Kids;  // "kids"

  // How long the listing rests before it is refreshed, in seconds, at time now.
  int64_t rest(int64_t now) const;
  friend bool operator==(const lazyDir&, const lazyDir&) = default;
};

// The listed folders of one on-demand root.
struct lazyTree {
  std::map<std::string, lazyDir> Dirs;  // "dirs": folder path inside the root -> listing
  std::optional<Change> File;           // "file": the record of a single-file root
  int64_t At = 0;                       // "at": carried unchanged
};

struct state {
  int64_t Gen = 0;                             // "gen"
  std::map<std::string, Root> Roots;           // "roots"
  std::map<std::string, feedTree> Feeds;       // "feeds"
  std::map<std::string, lazyTree> Lazy;        // "lazy"
  placedMap Placed;                            // "placed": item key -> record
  bool Primed = false;                         // "primed"
  bool Asked = false;                          // "asked"
  std::map<std::string, bool> Keep;            // "keep"
  std::map<std::string, stamp> Sent;           // "sent"
  std::map<std::string, bool> Giving;          // "giving"
  std::map<std::string, upload> Ups;           // "ups": local path -> its unfinished upload session
  std::vector<trashed> Trashed;                // "trashed": deletions of the last ten minutes without a yes
};

// One on-demand listing as appended to the journal.
struct loadRecord {
  std::string Root;  // "root"
  std::string At;    // "at": folder path inside the root
  lazyDir Dir;       // "dir"
  std::string Key;   // "key": the folder's item key
  std::map<std::string, placed> New;  // "new": children placed by the listing
};

// State and journal lines as JSON (the state file's own format).
std::string encodeState(const state& st);
// False when the text is not a state: not JSON, or "roots" missing or not an object.
bool decodeState(std::string_view text, state& st);
std::string encodeLoad(const loadRecord& rec);
bool decodeLoad(std::string_view text, loadRecord& rec);

// The state's JSON as a series of pieces that joined give encodeState: text, and runs of the
// members of a large map (the nodes of a feed root, the placed items), each written by a job that
// any thread may run. The runs write the maps as they were when stateRuns was called (under the
// state lock), also while the state is unlocked and changes; the pieces are dropped under the lock.
struct statePiece {
  std::string text;
  char map = 0;      // a run: 'n' the nodes of the feed root `root`, 'p' the placed items
  std::string root;
  std::function<void(std::string&)> write;  // appends the run's text
};
std::vector<statePiece> stateRuns(const state& st);
// Reads a run of members (a leading comma allowed) into a map of that kind.
bool decodeNodes(std::string_view run, nodeMap& out);
bool decodePlaced(std::string_view run, placedMap& out);

// The state file's gzip: a series of members that each name their length in a header field, so
// that they are found without inflating; the members of large maps hold whole runs and name their
// map. Any gzip reader reads the whole text.
// Encodes and compresses the state on several threads; the caller holds the state lock.
std::vector<std::string> packState(const state& st);
// The same for the pieces of stateRuns, with or without the state lock.
std::vector<std::string> packPieces(const std::vector<statePiece>& pieces);
// A JSON text in members of 8 MiB.
std::string packState(std::string_view json);
// The whole text of a packed file, or of any gzip data.
Result<std::string> unpackState(std::string_view data);
// Reads a state from gzip data: a packed file's runs straight into the state, on several threads,
// any other gzip data as its text. An error says why the data is damaged or not a state. With
// paths, every placed record of a packed file comes with the hash of its path (foldHash), made on
// the way; for other data, or when a key was met twice, the list stays empty.
Error unpackState(std::string_view data, state& st, pathHashes* paths = nullptr);

// Reads one state file, gzip-compressed or plain. On failure the state is empty and the error says
// why: the file is missing (ErrNotFound), cannot be read, is damaged or holds no state.
Error readState(const std::string& path, state& st, pathHashes* paths = nullptr);
// Replaces a file through a ".klq-" temporary, keeping the previous version as path + ".bak".
Error writeAtomic(const std::string& path, std::string_view bytes);
// The same for bytes in pieces, written one after the other.
Error writeAtomic(const std::string& path, const std::vector<std::string>& pieces);
// The journals of a state file: generation -> path.
std::map<int64_t, std::string> journals(const std::string& file);
// Deletes the state file, its backup and its journals; errors are ignored.
void RemoveState(const std::string& file);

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
  bool skipped = false;
  std::chrono::system_clock::time_point began;
};

// --- results ---

// The result of one sync pass.
struct Report {
  int Changed = 0;
  int Failed = 0;
  Error Err;
  std::vector<std::string> Placed;
  std::vector<std::string> Offline;
  std::chrono::nanoseconds Duration{0};
  int Sent = 0;
  std::vector<std::string> Conflicts;
  bool Waiting = false;

  // Counts a failure; the first one becomes Err as "label: err".
  void fail(std::string_view label, const Error& err);
};

// The result of a listing on demand.
struct Loaded {
  std::vector<Entry> New;  // children to create now; already recorded as placed
  bool Stale = false;      // not refreshed: the last listing stands
  bool More = false;       // only a full pass can bring the rest
};

using levels = std::vector<std::vector<goal>>;

// Proof that the engine's state lock (mu) is held. Only Engine::lock makes one, so an operation that
// takes a `const held&` cannot be called without the lock.
class held {
 public:
  held(const held&) = delete;
  held& operator=(const held&) = delete;

 private:
  friend class Engine;
  held() = default;
};

class Engine {
 public:
  std::shared_ptr<dc::API> API;    // the server
  std::shared_ptr<dc::Disk> Disk;  // the folder
  std::string File;                // the state file; empty: nothing is read, saved or journalled
  std::string Host;                // this computer's name, for conflict copies
  std::chrono::nanoseconds Quiet{0};  // how long a changed path rests before it is sent
  // The most pages one pull of a change feed reads before the feed counts as endless: far more
  // than any real feed has (100 million changes at full pages).
  size_t FeedPages = 20000;
  // The wall clock; tests replace it.
  std::function<std::chrono::system_clock::time_point()> Now = [] {
    return std::chrono::system_clock::now();
  };

  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Checks the state against the folder once, after the provider is connected and before the first pass.
  void Verify();
  // Writes the state file when the state changed since the last save.
  Error Save();
  // One sync pass: pull, push, apply. The error is what ended the pass early, if anything did.
  [[nodiscard]] std::pair<Report, Error> Sync(const Context& ctx);
  // The paths of all placed files, sorted.
  std::vector<std::string> Paths();
  // Removes every placed item from the folder and forgets it; returns how many stayed (changed here).
  int Wipe();

  // Lists an on-demand folder for Windows; the children to create come in Loaded::New.
  [[nodiscard]] std::pair<Loaded, Error> Load(const Context& ctx, const std::string& key);
  // Confirms that Windows created the children a listing handed over; returns the paths forgotten.
  std::vector<std::string> Gave(const std::string& key);
  // Streams length bytes at offset of the placed version of a file.
  Result<std::unique_ptr<net::Body>> Open(const Context& ctx, const std::string& key, int64_t offset,
                                          int64_t length);
  // True when key is placed and full ends with its placed path.
  bool Holds(const std::string& key, const std::string& full);
  // The placed size of a file; nothing for folders and keys not placed.
  std::optional<int64_t> FileSize(const std::string& key);
  // The key of the item placed at path.
  std::optional<std::string> At(const std::string& path);
  // "" and the placed folders whose contents are known, sorted.
  std::vector<std::string> Dirs();

  // --- local changes to the server (track.cpp, push.cpp, send.cpp, moves.cpp, deletions.cpp) ---
  // Notes that the paths may have changed; each is due once it has rested for Quiet.
  void Touch(const std::vector<std::string>& paths);
  // Notes that the paths arrived (created, copied or moved in); folders among them are looked into.
  void Came(const std::vector<std::string>& paths);
  // Asks the next push for a look at every known item and everything in the known folders.
  void TouchAll();
  // Whether a pass should run now for local reasons; answers false at once while a pass runs.
  bool Waiting();
  // The paths that are not sent, with the status text of each.
  std::map<std::string, std::string> Unsent();
  // The path being uploaded at this moment, or empty.
  std::string Sending();
  // Whether Windows may delete (target empty) or rename the placeholder of key at path.
  bool Allow(const std::string& key, const std::string& path, const std::string& target, bool inside, bool local,
             bool recycle);
  // The files of the open first-run question, and its answer: true sends them, false keeps them here.
  [[nodiscard]] std::pair<std::vector<std::string>, std::function<void(bool)>> FirstFiles();
  // Deletions waiting for the user: names, number of files, and the answer (true deletes them).
  [[nodiscard]] std::tuple<std::vector<std::string>, int, std::function<void(bool)>> Deletions();
  // How many paths are kept on this computer only.
  int Kept();
  // Sends the kept paths after all.
  void SendKept();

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
  void movedLocked(const held&, const std::string& key, const std::string& from, const std::string& to)
      KLQ_REQUIRES(mu);
  void carried(const std::string& key, const std::string& from, const std::string& to);
  // Where the folder holds the item: at path (also as a plain local item there), or at a temporary
  // name at the top where a pass that stopped had left it; nothing when it is in neither place.
  Result<std::optional<std::string>> seek(const std::string& key, const std::string& path);
  // A new temporary name at the top.
  std::string tmpNameLocked(const held&) KLQ_REQUIRES(mu);
  // The record filed at path, whose item the folder does not hold there, moves with the records
  // below it to a temporary name, so that it claims no path.
  void displaceLocked(const held&, const std::string& path) KLQ_REQUIRES(mu);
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
  void unlearn(const held&, const std::string& old, const std::string& node, bool keep, const Root& root)
      KLQ_REQUIRES(mu);
  void relocate(const held&, const std::string& from, const std::string& to, const Root& root) KLQ_REQUIRES(mu);
  void remap(const held&, const std::string& from, const std::string& to) KLQ_REQUIRES(mu);
  void carryIn(const held&, const std::string& from, const std::string& to) KLQ_REQUIRES(mu);
  void touchEverything(const Context& ctx);
  std::string freeName(const std::string& path);
  void answerFirst(const std::vector<std::string>& paths, bool send);
  void answerDeletions(const std::vector<std::string>& keys, bool del);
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
  bool dirty KLQ_GUARDED_BY(mu) = false;
  bool pending KLQ_GUARDED_BY(mu) = false;
  int64_t tmpNames KLQ_GUARDED_BY(mu) = 0;  // the temporary names made so far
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

// Makes an engine and loads its state (file may be empty: nothing is read, saved or journalled).
std::unique_ptr<Engine> NewEngine(std::shared_ptr<API> api, std::shared_ptr<Disk> disk, std::string file);

// The parent part of a path ("" at the top).
std::string parentOf(std::string_view path);
// The last name of a path (the whole path at the top).
std::string_view lastName(std::string_view path);
// dir + "/" + name, or name at the top.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace klq::dc
