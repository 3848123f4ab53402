// gzip compression over zlib: whole buffers, and a streaming writer and reader for large files.
// Truncated or damaged compressed input is an error, never a short result.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace klq::base {

inline constexpr int kGzipDefaultLevel = -1;  // zlib's default (6)
inline constexpr int kGzipFastest = 1;
inline constexpr int kGzipBest = 9;

// True when data starts with the gzip signature 1F 8B.
bool IsGzip(std::string_view data);

Result<std::string> GzipCompress(std::string_view data, int level = kGzipDefaultLevel);
// Concatenated gzip members decompress to the concatenation of their contents.
Result<std::string> GzipDecompress(std::string_view data);

// Receives compressed bytes; an error stops the writer.
using GzipSink = std::function<Error(std::string_view)>;
// Fills buf with up to n bytes and returns how many; ErrEOF (or 0) at the end of the input.
using GzipSource = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

class GzipWriter {
 public:
  // level: kGzipDefaultLevel or 0 (stored) to 9.
  GzipWriter(GzipSink sink, int level = kGzipDefaultLevel);
  ~GzipWriter();
  GzipWriter(GzipWriter&&) noexcept;
  GzipWriter& operator=(GzipWriter&&) noexcept;

  Error Write(std::string_view data);
  // Writes the rest and the gzip trailer. Without Close the output is incomplete.
  Error Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class GzipReader {
 public:
  explicit GzipReader(GzipSource source);
  ~GzipReader();
  GzipReader(GzipReader&&) noexcept;
  GzipReader& operator=(GzipReader&&) noexcept;

  // Up to n decompressed bytes (at least 1 when n > 0); ErrEOF once the whole stream has been
  // read and its checksum verified.
  Result<std::size_t> Read(char* buf, std::size_t n);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace klq::base
