// Errors of the platform as values: a Win32 error code, a path error around one, and the error of
// a Cloud Files function that cannot be found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace klq::winsys {

// A Win32 error code, or the full 32-bit value of a failing HRESULT that wraps none. Codes 2 and
// 3 (file or path not found) test as base::ErrNotFound.
class Win32Error final : public base::ErrorValue {
 public:
  explicit Win32Error(uint32_t code) : Code(code) {}
  std::string Message() const override;
  bool Matches(const base::Error& target) const override;
  uint32_t Code;
};

base::Error Win32(uint32_t code);
// The code of a Win32Error in err's chain, or 0.
uint32_t CodeOf(const base::Error& err);
// True when err's chain holds the Win32 error code.
bool IsCode(const base::Error& err, uint32_t code);

// "open Docs/a.txt: <err>": the operation, the path as the caller named it, and the cause.
class PathError final : public base::ErrorValue {
 public:
  PathError(std::string op, std::string path, base::Error err)
      : Op(std::move(op)), Path(std::move(path)), Err(std::move(err)) {}
  std::string Message() const override { return Op + " " + Path + ": " + Err.Message(); }
  std::vector<base::Error> Causes() const override { return {Err}; }
  std::string Op, Path;
  base::Error Err;
};

// A function that the library does not export, or a library that cannot be loaded.
class LookupError final : public base::ErrorValue {
 public:
  LookupError(std::string library, std::string function, uint32_t code)
      : Library(std::move(library)), Function(std::move(function)), Code(code) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {Win32(Code)}; }
  std::string Library, Function;
  uint32_t Code;  // ERROR_MOD_NOT_FOUND or ERROR_PROC_NOT_FOUND
};

}  // namespace klq::winsys
