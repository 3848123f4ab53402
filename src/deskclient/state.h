// The engine's stored state: its records, the state file's JSON and gzip forms, the journal of
// on-demand listings, and the file operations around them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/recordmap.h"
#include "deskclient/pathindex.h"
#include "deskclient/records.h"

namespace klq::dc {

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

}  // namespace klq::dc
