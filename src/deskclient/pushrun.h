// One push pass: what it found in the folder and what it did, shared by the files of the push side.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "deskclient/internal.h"

namespace klq::dc {

// The status texts of paths that are not sent (catalog keys).
inline constexpr const char* kNextCheck = "отправится при следующей проверке";
inline constexpr const char* kNoSpace = "на сервере не хватает места";
inline constexpr const char* kLockedThere = "файл открыт в редакторе на сервере";
inline constexpr const char* kNoWrite = "нет права записи";
inline constexpr const char* kKeptHere = "оставлен только на этом компьютере";
inline constexpr const char* kReadOnly = "папка только для чтения";
inline constexpr const char* kNameOnly = "только имя, без содержимого: верните файл из корзины KL&Q";
inline constexpr const char* kYourCall = "ждёт вашего решения";

// An unexpected local error as ErrFolder wrapping it; ErrInUse and ErrNotFound stay as they are.
Error onDisk(Error err);
// ErrInUse when the open file no longer has the size and time of l.
Error same(LocalFile& f, const Local& l);
// The folder part and the last name of a path.
std::pair<std::string, std::string> split(const std::string& path);

struct pushRun {
  core& eng;
  const Context& ctx;
  Report& rep;
  std::map<std::string, Local> seen;
  std::map<std::string, std::string> moved;  // item key -> the local path it was found at
  std::set<std::string> resent;
  std::set<std::string> inMove;  // keys whose move is under way (a move can free a name by another)
  int freeing = 0;                // moves under way to free a name
  std::vector<std::string> vacated;
  std::vector<std::string> gone;
  bool unsettled = false;

  pushRun(core& e, const Context& c, Report& r) : eng(e), ctx(c), rep(r) {}

  // --- the pass ---
  std::vector<std::string> look(const std::vector<std::string>& list);
  // Records the unchanged placeholders that look found of items the server holds and the records
  // do not (placed or adopted by a pass that stopped before its save), where they stand.
  void claim();
  // Whether the unrecorded placeholder l at path stands for the server's version ent.
  bool stands(const std::string& path, const Local& l, const Entry& ent);
  Error one(const std::string& path);
  Error settle(const std::string& path, Error err);
  bool sameAsPlaced(const std::string& path, const Local& l);
  bool addable(const std::string& folder);
  // Whether the item of key, of a section with a change feed, is no longer on the server.
  bool goneThere(const std::string& key);
  // Whether the engine's picture of the key's section can hold an item that a pass stopped before
  // its save placed or sent: true unless its change feed was not read since the engine was made.
  bool fresh(const std::string& key);

  // --- sending ---
  struct opened {
    std::unique_ptr<LocalFile> file;
    std::string hash;
  };
  // Opens the file and hashes its first l.Size bytes; it must still be as l says then.
  Result<opened> content(const std::string& path, const Local& l);
  Result<std::string> hash(LocalFile& f, const Local& l);
  // The upload of path as l, taking up the session of an earlier attempt while the file is as it
  // was then; every chunk the server stores is noted in the state. uploaded forgets a session that ended.
  Result<uploadRun> uploading(const std::string& path, const Local& l);
  void uploaded(const std::string& path, const uploadRun& run);
  // Marks the path as being uploaded until the returned guard goes.
  std::shared_ptr<void> sending(const std::string& path, int64_t size, int64_t done);
  Error create(const std::string& path, const Local& l);
  Error modify(const std::string& key, const std::string& path, const Local& l);
  void accept(const std::string& folder, const std::string& path, const Root& root, const Change& c, const Local& l);
  void adopt(const std::string& key, const std::string& path, const Entry& ent, const Local& l);
  Error aside(const std::string& key, const std::string& path);

  // --- moves ---
  Result<bool> move(const std::string& key, const std::string& path);
  Error rename(const std::string& path);
  // A record of another item at path is out of date: it leaves the path (core::displace), and its
  // item, not here, is looked at as gone from here.
  void outdated(const std::string& path, const std::string& key);
  Result<bool> free(const std::optional<Change>& now, const std::string& except);
  // Whether the server holds the item under another name or in another folder than its record
  // here says: a move made there that this computer has not applied yet.
  bool movedThere(const std::string& key);

  // --- the order of the pass's operations (order.cpp) ---
  // A folder's deletion or park waits for every move out of it not on the server yet, also one
  // waiting for a retry: where such an item stands now, or nothing (also for a file).
  std::optional<std::string> movesOutFirst(const std::string& folder, const Entry& ent);
  // A parent's move before its children's: ErrWaiting, with the folder due again, while the folder
  // on record at that path is not the one there.
  Error parentFirst(const std::string& folder);
  // Whether the folder here at that path is the item on record there.
  Result<bool> sameFolder(const std::string& folder);

  // --- deletions and the first run ---
  bool askFirst();
  Error deletions();
  Error trash(const std::string& key);
  // Where the item at path stands now when it was found moved and the move is not sent yet, or
  // for a folder one from inside it (movesOutFirst): its deletion here waits for that move.
  std::optional<std::string> unsentMove(const std::string& path, const Entry& ent);
  // The path, waiting for a retry of its sending, where the item of key stands.
  std::optional<std::string> elsewhere(const std::string& key);
  struct waiter {
    std::string path;
    std::string key;  // of the placeholder there
  };
  // The placeholders at the paths this pass did not look at that wait for a retry of their
  // sending, in path order: read from the folder once a pass, when first asked for.
  const std::vector<waiter>& retrying();
  std::optional<std::vector<waiter>> waiters;
  // Whether the server's picture of the item is of another kind or content than the placed entry
  // (the deletion would remove what the user never had here). Caller holds the engine's mu.
  bool changedThere(const std::string& key, const Entry& ent, const Root& root) KLQ_REQUIRES(eng.mu);
};

}  // namespace klq::dc
