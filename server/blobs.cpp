#include "blobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/format.h"

namespace klq::server {

using base::Error;
using base::Errorf;
namespace fs = std::filesystem;

Error SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return Errorf("fsync %s: %s", path, std::strerror(e));
  return Error();
}

Error SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  ::fsync(fd);
  ::close(fd);
  return Error();
}

base::Result<std::unique_ptr<Blobs>> Blobs::Open(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir + "/blobs", ec);
  if (!ec) fs::create_directories(dir + "/tmp", ec);
  if (ec) return base::Fail(Errorf("create %s: %s", dir, ec.message()));
  auto b = std::make_unique<Blobs>();
  b->dir_ = dir;
  return b;
}

std::string Blobs::PathOf(const std::string& hash) const {
  return dir_ + "/blobs/" + hash.substr(0, 2) + "/" + hash;
}

std::string Blobs::TempName() { return dir_ + "/tmp/" + Hex(RandomBytes(12)); }

Error Blobs::Adopt(const std::string& file, const std::string& hash, bool keep) {
  if (Error err = SyncFile(file)) return err;
  std::string target = PathOf(hash);
  std::string folder = dir_ + "/blobs/" + hash.substr(0, 2);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Errorf("create %s: %s", folder, ec.message());
  if (fs::exists(target, ec)) {
    if (!keep) fs::remove(file, ec);
    return Error();
  }
  if (keep ? ::link(file.c_str(), target.c_str()) != 0 : ::rename(file.c_str(), target.c_str()) != 0)
    return Errorf("store %s: %s", target, std::strerror(errno));
  return SyncDir(folder);
}

base::Result<std::string> Blobs::Put(std::string_view data) {
  std::string tmp = TempName();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(Errorf("create %s: %s", tmp, std::strerror(errno)));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Errorf("write %s: %s", tmp, std::strerror(errno));
      ::close(fd);
      return base::Fail(err);
    }
    done += size_t(n);
  }
  ::close(fd);
  std::string hash = Hex(Sha256Of(data));
  if (Error err = Adopt(tmp, hash)) return base::Fail(err);
  return hash;
}

base::Result<std::pair<std::string, int64_t>> Blobs::HashFile(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errorf("open %s: %s", file, std::strerror(errno)));
  Sha256 h;
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), 1 << 20);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Errorf("read %s: %s", file, std::strerror(errno));
      ::close(fd);
      return base::Fail(err);
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.get(), size_t(n)));
    total += n;
  }
  ::close(fd);
  return std::pair{Hex(h.Sum()), total};
}

}  // namespace klq::server
