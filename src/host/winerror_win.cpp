/*
 * Turns Win32 and standard library error codes into base::Error values. Both lastError and the
 * error_code overload lead to the numeric winError, which stores just the code; the system's text
 * is looked up when Message is called.
 */
#include <windows.h>

#include "host/winerror.h"
#include "base/text.h"

namespace klq::host {

namespace {
class win32Error final : public base::ErrorValue {
 public:
  explicit win32Error(uint32_t code) : code_(code) {}
  std::string Message() const override {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system stores its own buffer's address in buf, hence the cast and
    // the LocalFree. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are
    // passed.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code_, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string out;
    if (n && buf) out = base::ToUtf8(std::u16string(buf, buf + n));
    if (buf) LocalFree(buf);
    // System texts usually end in a period and a line break: "Access is denied.\r\n" becomes
    // "Access is denied".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
      out.pop_back();
    return out.empty() ? "error " + std::to_string(code_) : out;
  }
  bool Matches(const base::Error& target) const override {
    return target == base::ErrNotFound && (code_ == ERROR_FILE_NOT_FOUND || code_ == ERROR_PATH_NOT_FOUND);
  }

 private:
  uint32_t code_;
};
}  // namespace

base::Error winError(uint32_t code) { return base::Make<win32Error>(code); }
// Call it directly after the failed function, since later API calls may overwrite the code.
base::Error lastError() { return winError(GetLastError()); }

base::Error winError(const std::error_code& ec) {
  // The category decides what a number means: 17 is file_exists in the generic category but
  // ERROR_NOT_SAME_DEVICE in the system's.
  if (ec.category() == std::system_category()) return winError(uint32_t(ec.value()));
  if (ec.category() != std::generic_category()) return base::New(ec.message());
  switch (std::errc(ec.value())) {
    case std::errc::no_such_file_or_directory: return winError(ERROR_FILE_NOT_FOUND);
    // This code makes the error match ErrNotFound too.
    case std::errc::not_a_directory: return winError(ERROR_PATH_NOT_FOUND);
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted: return winError(ERROR_ACCESS_DENIED);
    case std::errc::file_exists: return winError(ERROR_ALREADY_EXISTS);
    case std::errc::is_a_directory: return winError(ERROR_DIRECTORY);
    case std::errc::directory_not_empty: return winError(ERROR_DIR_NOT_EMPTY);
    case std::errc::no_space_on_device: return winError(ERROR_DISK_FULL);
    case std::errc::filename_too_long: return winError(ERROR_FILENAME_EXCED_RANGE);
    case std::errc::invalid_argument: return winError(ERROR_INVALID_PARAMETER);
    case std::errc::read_only_file_system: return winError(ERROR_WRITE_PROTECT);
    case std::errc::device_or_resource_busy: return winError(ERROR_BUSY);
    case std::errc::too_many_files_open: return winError(ERROR_TOO_MANY_OPEN_FILES);
    case std::errc::not_enough_memory: return winError(ERROR_NOT_ENOUGH_MEMORY);
    // Conditions without a counterpart above keep the library's own message and carry no Win32
    // code.
    default: return base::New(ec.message());
  }
}

}  // namespace klq::host
