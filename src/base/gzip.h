// gzip compression over zlib: whole buffers, and a streaming writer and reader for large files.
// Truncated or damaged compressed input is an error, never a short result.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// --- series of members that name their own length ---
// Each member's header carries an extra field (FEXTRA) with one subfield: a two-letter id, the
// member's whole length as 8 bytes little-endian, then a tag of the writer's choosing. A reader
// finds every member of a series without inflating any, and inflates them on several threads;
// any gzip reader still reads the series whole, as the concatenation of the members' data.

inline constexpr size_t kGzipMaxTag = 65535 - 12;

// Appends one member holding data, compressed by DeflateFast, to out. The tag is at most
// kGzipMaxTag bytes. Compressing cannot fail.
void AppendSizedMember(std::string_view data, std::string_view id, std::string_view tag, std::string& out);

// Where a member of a series lies in the data, as its header and trailer say.
struct SizedMember {
  size_t at = 0;    // its first byte
  size_t len = 0;   // its whole length
  size_t head = 0;  // the header's length; the deflate data follows it
  size_t size = 0;  // the length of its data once inflated (checked when inflating)
  std::string_view tag;
};

// The members of a series, in order. False when data is not a series of sized members with this
// id (some other gzip data: read it with GzipDecompress); an error when a member is cut short, or
// claims more data than inflating its bytes could make.
Result<bool> SizedMembers(std::string_view data, std::string_view id, std::vector<SizedMember>& out);

// Inflates member m of data into out, which has room for m.size bytes; false when the member is
// damaged (its length or checksum differs).
bool InflateSizedMember(std::string_view data, const SizedMember& m, char* out);

// The most bytes that inflating n bytes of deflate data can make (a 258-byte match takes two bits
// at least).
inline constexpr size_t InflatedBound(size_t n) { return n * 1032 + 1032; }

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
