// Files by path, the same on every platform: opening, reading, writing, flushing to the disk and
// replacing a file atomically with a backup. Paths are UTF-8 (UTF-16 at the Windows boundary).
// Every failure is a FileError that names the step, the path and the system's message; a missing
// file or folder tests as ErrNotFound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace klq::base {

// A failed file operation. Code is the system's: errno, or a Win32 error code.
class FileError final : public ErrorValue {
 public:
  enum Kind { kOther, kMissing, kExists };
  FileError(std::string step, std::string path, int code, std::string system, Kind kind)
      : step_(std::move(step)), path_(std::move(path)), code_(code), system_(std::move(system)), kind_(kind) {}
  // "step path: system message"
  std::string Message() const override { return step_ + " " + path_ + ": " + system_; }
  bool Matches(const Error& target) const override { return kind_ == kMissing && target == ErrNotFound; }

  const std::string& Step() const { return step_; }
  const std::string& Path() const { return path_; }
  int Code() const { return code_; }
  Kind What() const { return kind_; }

 private:
  std::string step_, path_;
  int code_;
  std::string system_;
  Kind kind_;
};

// An open file; closed when destroyed (Close reports what closing found).
class File {
 public:
  enum Mode {
    kRead,       // an existing file
    kWrite,      // created, or emptied when it exists
    kCreateNew,  // created; fails (kExists) when the file exists
    kAppend,     // created when missing; every write goes to the end
  };
  // New files are readable and writable by their owner only (0600).
  static Result<File> Open(const std::string& path, Mode mode);

  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Up to n bytes; 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t n);
  // All of data.
  Error Write(std::string_view data);
  // The file's size now.
  Result<uint64_t> Size();
  // Waits until what was written is on the disk.
  Error Flush();
  Error Close();
  bool IsOpen() const { return h_ != kNone; }
  const std::string& Path() const { return path_; }

 private:
  static constexpr intptr_t kNone = -1;
  File(std::string path, intptr_t h) : path_(std::move(path)), h_(h) {}
  std::string path_;
  intptr_t h_ = kNone;  // a descriptor, or a HANDLE on Windows
};

// The whole content of a file.
Result<std::string> ReadWholeFile(const std::string& path);

// Appends data to a file (created when missing) and flushes it to the disk before returning: a
// line of a journal that survives a crash once this returns.
Error AppendDurably(const std::string& path, std::string_view data);

// A new file named prefix + random digits in folder dir ("" for the current one), open for
// writing; its Path says where it is.
Result<File> CreateTemp(const std::string& dir, std::string_view prefix);

// Puts file from in place of file to, keeping to's previous version as backup (an older backup is
// replaced). When to does not exist yet it is a plain move. On Windows one call does the whole
// replace; elsewhere two renames, so that a stop in between leaves only the backup and from.
Error ReplaceKeepingBackup(const std::string& from, const std::string& to, const std::string& backup);

// Deletes a file; ErrNotFound when it is not there.
Error RemoveFile(const std::string& path);

}  // namespace klq::base
