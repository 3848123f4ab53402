// A LocalFile over an open descriptor, for the benchmarks that send real files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include "deskclient/disk.h"

namespace klq::dc {

class RealFile : public LocalFile {
 public:
  explicit RealFile(int fd) : fd_(fd) {}
  ~RealFile() override { (void)Close(); }
  Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return {};
  }
  Result<now> Now() override {
    struct stat s;
    if (::fstat(fd_, &s) != 0) return base::Fail(base::New("fstat failed"));
    return now{s.st_size, int64_t(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec};
  }
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), off);
    if (n < 0) return base::Fail(base::New("pread failed"));
    return size_t(n);
  }

 private:
  int fd_;
};

}  // namespace klq::dc
