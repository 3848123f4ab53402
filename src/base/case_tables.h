// The generated simple case mappings (case_tables.cpp, made by tools/gen-case-tables).
#pragma once

#include <cstddef>
#include <cstdint>

namespace klq::base::detail {

// Maps first, first+stride, ..., last to each code point plus delta. Sorted by first, disjoint.
struct CaseRun {
  uint32_t first;
  uint32_t last;
  int32_t delta;
  uint32_t stride;
};

extern const CaseRun kUpperRuns[];
extern const std::size_t kUpperRunsSize;
extern const CaseRun kLowerRuns[];
extern const std::size_t kLowerRunsSize;

}  // namespace klq::base::detail
