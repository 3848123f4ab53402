#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>

#include "app/desk_win.h"
#include "app/tray.h"
#include "base/text.h"
#include "base/wide.h"
#include "host/winerror.h"
#include "tr/tr.h"

namespace klq::app {

namespace {

UINT rtl() { return tr::RTL() ? MB_RIGHT | MB_RTLREADING : 0; }

class winDesk final : public Desk {
 public:
  Error openWith(const std::string& target) override { return shellOpen(target); }
  bool askYesNo(const std::string& text) override {
    return MessageBoxW(nullptr, base::Wide(text).c_str(), L"KL&Q",
                       MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2 | rtl()) == IDYES;
  }
  void say(const std::string& text) override {
    MessageBoxW(nullptr, base::Wide(text).c_str(), L"KL&Q", MB_OK | MB_ICONINFORMATION | rtl());
  }
  Result<std::string> protect(std::string_view data, bool decrypt) override { return dpapi(data, decrypt); }
  void quit() override { quitTray(); }
};

}  // namespace

Error shellOpen(const std::string& target) {
  auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", base::Wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r > 32) return {};
  return host::winError(uint32_t(r));  // the shell's codes up to 32 are Win32 error codes where they overlap
}

Result<std::string> dpapi(std::string_view data, bool decrypt) {
  if (data.empty()) return std::string();
  DATA_BLOB in{DWORD(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
  DATA_BLOB out{};
  const BOOL ok = decrypt ? CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                          : CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) return base::Fail(host::lastError());
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

std::unique_ptr<Desk> windowsDesk() { return std::make_unique<winDesk>(); }

}  // namespace klq::app
