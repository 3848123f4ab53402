#include <windows.h>

#include "app/lang.h"
#include "host/winerror.h"
#include "base/text.h"

namespace klq::app {

base::Result<std::vector<std::string>> preferredLanguages() {
  ULONG count = 0, size = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size)) return base::Fail(host::lastError());
  std::wstring buf(size, L'\0');
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buf.data(), &size)) return base::Fail(host::lastError());
  std::vector<std::string> out;
  for (size_t at = 0; at < buf.size() && buf[at];) {  // a list of texts, each ended by a zero
    const size_t end = buf.find(L'\0', at);
    out.push_back(base::ToUtf8(std::u16string(buf.begin() + at, buf.begin() + end)));
    at = end + 1;
  }
  return out;
}

}  // namespace klq::app
