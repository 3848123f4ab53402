#include "winsys/error.h"

#include "base/format.h"
#include "winsys/sys.h"

namespace klq::winsys {

namespace {

const char* describe(uint32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_LOCK_VIOLATION:
      return "The process cannot access the file because another process has locked a portion of the file.";
    case ERROR_FILE_EXISTS: return "The file exists.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_MOD_NOT_FOUND: return "The specified module could not be found.";
    case ERROR_PROC_NOT_FOUND: return "The specified procedure could not be found.";
    case ERROR_DIR_NOT_EMPTY: return "The directory is not empty.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_NOT_A_CLOUD_FILE: return "The file is not a cloud file.";
    case ERROR_CLOUD_FILE_NOT_IN_SYNC: return "The file is not in sync with the cloud.";
    case ERROR_CLOUD_FILE_IN_USE: return "The operation cannot be performed on cloud files in use.";
    case ERROR_CLOUD_FILE_PINNED: return "The operation cannot be performed on pinned cloud files.";
    case ERROR_CLOUD_FILE_ACCESS_DENIED: return "Access to the cloud file is denied.";
    case ERROR_CLOUD_FILE_NETWORK_UNAVAILABLE: return "The cloud file provider could not reach the network.";
    case ERROR_OPERATION_ABORTED: return "The I/O operation has been aborted.";
    case ERROR_NOTIFY_ENUM_DIR: return "A notify change request is being completed.";
    default: return nullptr;
  }
}

}  // namespace

std::string Win32Error::Message() const {
  if (const char* d = describe(Code)) return d;
  if (Code > 0xFFFF) return base::Sprintf("system error %#x", Code);
  return base::Sprintf("system error %d", Code);
}

bool Win32Error::Matches(const base::Error& target) const {
  return target == base::ErrNotFound && (Code == ERROR_FILE_NOT_FOUND || Code == ERROR_PATH_NOT_FOUND);
}

base::Error Win32(uint32_t code) { return base::Make<Win32Error>(code); }

uint32_t CodeOf(const base::Error& err) {
  const Win32Error* w = base::As<Win32Error>(err);
  return w ? w->Code : 0;
}

bool IsCode(const base::Error& err, uint32_t code) { return err && CodeOf(err) == code; }

std::string LookupError::Message() const {
  return "Failed to find " + Function + " procedure in " + Library + ": " + Win32(Code).Message();
}

}  // namespace klq::winsys
