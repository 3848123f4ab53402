// Content-addressed file contents: blobs/<first two hex digits>/<sha-256>. A blob is written to a
// temporary file, synced and renamed into place before any metadata names it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/crypto.h"

namespace klq::server {

class Blobs {
 public:
  static base::Result<std::unique_ptr<Blobs>> Open(const std::string& dir);
  std::string PathOf(const std::string& hash) const;
  // A fresh temporary file name in the store's own file system.
  std::string TempName();
  // Syncs `file` and moves it into the store under `hash` (kept if the blob exists already).
  // With keep, the file stays where it is too (a hard link).
  base::Error Adopt(const std::string& file, const std::string& hash, bool keep = false);
  // Writes the bytes as a blob; returns the hash.
  base::Result<std::string> Put(std::string_view data);
  // Hash and size of a file on disk.
  static base::Result<std::pair<std::string, int64_t>> HashFile(const std::string& file);

 private:
  std::string dir_;
};

// Syncs a file's content to disk.
base::Error SyncFile(const std::string& path);
base::Error SyncDir(const std::string& path);

}  // namespace klq::server
