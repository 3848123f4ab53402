// A fast raw deflate encoder (RFC 1951) for large, repetitive texts such as the state file: greedy
// matching over one hash table, dynamic Huffman codes per block, stored blocks where nothing is
// gained. On the state text several times faster than zlib at level 1, and smaller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace klq::base {

// Appends one complete raw deflate stream for in (last block marked final; no zlib or gzip
// framing) to out.
void DeflateFast(std::string_view in, std::string& out);

// The most bytes DeflateFast may append for n bytes of input.
size_t DeflateBound(size_t n);

namespace deflate_detail {
// Code lengths of a prefix code for the frequencies, none longer than limit (1 to 15), and the
// shortest such in total cost (2^limit must be at least the number of symbols that occur).
// Symbols of frequency 0 get length 0, except that when fewer than two occur, unused symbols
// from the first two get length 1 as well: a code of two 1-bit words is complete for any reader.
void HuffmanLengths(std::span<const uint32_t> freq, int limit, std::span<uint8_t> len);
}  // namespace deflate_detail

}  // namespace klq::base
