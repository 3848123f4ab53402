// The folder as the engine sees it: the Disk interface that the Windows provider implements over
// the platform's placeholders (and tests over memory), and the local files it opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "deskclient/records.h"

namespace klq::dc {

// What the folder holds at a path (Disk::Stat); never stored.
struct Local {
  std::string Name;  // as stored on disk, or empty
  std::string Key;   // identity of a placeholder; empty for a plain local item
  bool Dir = false;
  bool Ours = false;
  bool InSync = false;
  bool Here = false;
  bool Untouched = false;
  int64_t Size = 0;
  int64_t MTime = 0;  // nanoseconds since the Unix epoch
};

// An opened local file.
class LocalFile {
 public:
  virtual ~LocalFile() = default;
  // Closes the file; reading afterwards fails.
  virtual Error Close() = 0;
  struct now {
    int64_t size = 0;
    int64_t mtime = 0;  // nanoseconds
  };
  // Size and last write time read from the open handle, to tell a change during a read.
  virtual Result<now> Now() = 0;
  // Reads at offset; fewer bytes than asked for means the end of the file was reached.
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t offset) = 0;
};

// The engine's only access to the folder. Paths are relative, "/"-separated; "" is the folder.
// Called from the pass thread and from provider callbacks: implementations are thread-safe. A
// missing item gives an error that tests as ErrNotFound.
class Disk {
 public:
  virtual ~Disk() = default;
  // Makes the local item at path the placeholder of ent, in sync, with ent.Key as identity;
  // ErrInUse when it no longer matches seen (kind; for a file size and time) or is held open.
  virtual Error Adopt(const std::string& path, const Entry& ent, const Local& seen) = 0;
  // Moves a placed item to the free path `to` as a plain local item, no longer a placeholder, so
  // that its content survives.
  virtual Error Aside(const std::string& path, const std::string& to) = 0;
  // One placeholder per entry in folder dir: identity, size and time, read-only unless Write; a
  // folder with Lazy is populated on demand. Exactly one error per entry, in order, empty on
  // success; ErrNameTaken when the name is in use.
  virtual std::vector<Error> Create(const std::string& dir, const std::vector<Entry>& ents) = 0;
  // The identity of the placeholder at path; an empty key without error for a plain local item.
  virtual Result<std::string> Key(const std::string& path) = 0;
  // The names in a folder, in any order.
  virtual Result<std::vector<std::string>> List(const std::string& path) = 0;
  // Moves or renames an item, which stays in sync; never replaces: ErrNameTaken when `to` exists.
  // A change of letter case only is a rename of the item itself.
  virtual Error Move(const std::string& from, const std::string& to) = 0;
  // Opens a file for reading, fetching a placeholder's content first; ErrInUse when held.
  virtual Result<std::unique_ptr<LocalFile>> Open(const std::string& path) = 0;
  // Deletes a placed item: a folder only when empty (else ErrOwnFiles), a file only when it is
  // the unchanged placeholder (else ErrChangedHere).
  virtual Error Remove(const std::string& path) = 0;
  // Clears the read-only mark when write is true and sets it when false; nothing else changes.
  virtual Error SetWrite(const std::string& path, bool write) = 0;
  // Puts a listed folder back to on-demand population, so that its next opening asks again; fails
  // when the folder must stay as it is (for example kept on this computer).
  virtual Error Sleep(const std::string& path) = 0;
  // What is at path; "" is the folder itself.
  virtual Result<Local> Stat(const std::string& path) = 0;
  // Makes the placeholder at path match ent: identity, size, times and read-only mark; a file's
  // content is dropped, to be fetched when next opened. ErrChangedHere when the item is not an
  // in-sync placeholder. It never changes an item's kind and does not check it: given an entry of
  // the other kind, a folder takes the entry's identity only, a file its identity, size, times and
  // read-only mark. The engine compares kinds before it calls Update.
  virtual Error Update(const std::string& path, const Entry& ent) = 0;
};

}  // namespace klq::dc
