// Files over POSIX descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/file.h"

namespace klq::base {

namespace {

Error osError(std::string step, const std::string& path, int code = errno) {
  FileError::Kind kind = code == ENOENT || code == ENOTDIR ? FileError::kMissing
                         : code == EEXIST                  ? FileError::kExists
                                                           : FileError::kOther;
  return Make<FileError>(std::move(step), path, code, std::generic_category().message(code), kind);
}

constexpr size_t kMaxPiece = size_t(1) << 30;

}  // namespace

Result<File> File::Open(const std::string& path, Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case kRead: flags |= O_RDONLY; break;
    case kWrite: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case kCreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    case kAppend: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
  }
  int fd;
  do fd = ::open(path.c_str(), flags, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(osError(mode == kCreateNew ? "create" : "open", path));
  return File(path, fd);
}

File::File(File&& o) noexcept : path_(std::move(o.path_)), h_(std::exchange(o.h_, kNone)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)Close();  // the one being replaced: nobody asked for its result
    path_ = std::move(o.path_);
    h_ = std::exchange(o.h_, kNone);
  }
  return *this;
}

File::~File() { (void)Close(); }  // a caller who cares closes first

Result<size_t> File::Read(char* buf, size_t n) {
  while (true) {
    auto r = ::read(int(h_), buf, std::min(n, kMaxPiece));
    if (r >= 0) return size_t(r);
    if (errno != EINTR) return Fail(osError("read", path_));
  }
}

Error File::Write(std::string_view data) {
  while (!data.empty()) {
    auto r = ::write(int(h_), data.data(), std::min(data.size(), kMaxPiece));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return osError("write", path_);
    if (r == 0) return osError("write", path_, EIO);
    data.remove_prefix(size_t(r));
  }
  return {};
}

Result<uint64_t> File::Size() {
  struct stat s;
  if (::fstat(int(h_), &s) != 0) return Fail(osError("stat", path_));
  return uint64_t(s.st_size);
}

Error File::Flush() {
  if (::fsync(int(h_)) != 0) return osError("flush", path_);
  return {};
}

Error File::Close() {
  if (h_ == kNone) return {};
  int fd = int(std::exchange(h_, kNone));
  // The descriptor is gone whatever close says; EINTR is not retried (it may be reused already).
  if (::close(fd) != 0 && errno != EINTR) return osError("close", path_);
  return {};
}

Error ReplaceKeepingBackup(const std::string& from, const std::string& to, const std::string& backup) {
  if (::rename(to.c_str(), backup.c_str()) != 0 && errno != ENOENT) return osError("keep as backup", to);
  if (::rename(from.c_str(), to.c_str()) != 0) return osError("move " + from + " to", to);
  return {};
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return osError("remove", path);
  return {};
}

}  // namespace klq::base
