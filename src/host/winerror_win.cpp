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
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code_, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string out;
    if (n && buf) out = base::ToUtf8(std::u16string(buf, buf + n));
    if (buf) LocalFree(buf);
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
base::Error lastError() { return winError(GetLastError()); }

}  // namespace klq::host
