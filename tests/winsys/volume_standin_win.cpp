// The platform's calls (winsys::Real) over the stand-in cldapi.dll in wine's system folder: real
// files on wine's disk, with what only Windows and its users do played by the stand-in's hooks.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "standin/standin.h"
#include "winsys/real_volume_win.h"

namespace klq::winsys::testing {

namespace {

template <class Fn>
Fn hook(HMODULE m, const char* name) {
  auto p = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(m, name)));
  if (!p) {
    std::fprintf(stderr, "the stand-in cldapi.dll has no %s\n", name);
    std::abort();
  }
  return p;
}

}  // namespace

Volume NewVolume() {
  // The module winsys::Real loads: the same search, so the same DLL.
  HMODULE m = ::LoadLibraryExW(L"cldapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!m || !::GetProcAddress(m, "StandinBroken")) {
    std::fprintf(stderr, "no stand-in cldapi.dll in the system folder (%lu)\n", ::GetLastError());
    std::abort();
  }
  auto broken = hook<standin::BrokenFn>(m, "StandinBroken");
  auto timeout = hook<standin::TimeoutFn>(m, "StandinTimeout");

  Volume v = RealVolume();
  v.strict = true;
  timeout(60000);  // each test starts with the platform's own
  v.timeout = [timeout](std::chrono::milliseconds t) { timeout(DWORD(t.count())); };
  v.broken = [broken] {
    std::string s(broken(nullptr, 0), '\0');
    if (!s.empty()) s.resize(std::min<size_t>(s.size(), broken(s.data(), DWORD(s.size()))));
    return s;
  };
  return v;
}

}  // namespace klq::winsys::testing
