// The file steps that are the same on every platform, made of the platform's own (file_posix.cpp,
// file_win.cpp).
#include <algorithm>
#include <random>

#include "base/file.h"

namespace klq::base {

Result<std::string> ReadWholeFile(const std::string& path) {
  KLQ_TRY_ASSIGN(File f, File::Open(path, File::kRead));
  // Read straight into a buffer of the file's size, growing it if the file grew meanwhile.
  auto size = f.Size();
  std::string out(size ? size_t(*size) + 1 : size_t(1) << 16, '\0');
  size_t have = 0;
  while (true) {
    if (have == out.size()) out.resize(out.size() * 2);
    KLQ_TRY_ASSIGN(size_t n, f.Read(out.data() + have, out.size() - have));
    if (n == 0) break;
    have += n;
  }
  out.resize(have);
  KLQ_TRY(f.Close());
  return out;
}

Error AppendDurably(const std::string& path, std::string_view data) {
  KLQ_TRY_ASSIGN(File f, File::Open(path, File::kAppend));
  KLQ_TRY(f.Write(data));
  KLQ_TRY(f.Flush());
  return f.Close();
}

Result<File> CreateTemp(const std::string& dir, std::string_view prefix) {
  std::random_device rd;
  std::mt19937_64 rng((uint64_t(rd()) << 32) ^ rd());
  std::string lead = dir.empty() || dir.back() == '/' || dir.back() == '\\' ? dir : dir + "/";
  lead += prefix;
  Error last;
  for (int i = 0; i < 100; i++) {
    auto f = File::Open(lead + std::to_string(rng() % 1000000000000ull), File::kCreateNew);
    if (f) return f;
    last = f.error();
    auto* fe = As<FileError>(last);
    if (!fe || fe->What() != FileError::kExists) break;
  }
  return Fail(last);
}

}  // namespace klq::base
