// The platform's calls in a fresh temporary folder: the volume of the contract on Windows, which
// the stand-in's volume under wine builds on.
#pragma once

#include "winsys/real.h"
#include "winsys/volume.h"

#include <windows.h>
#include <shellapi.h>

namespace klq::winsys::testing {

inline Volume RealVolume() {
  wchar_t tmp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, tmp);
  std::wstring dir = std::wstring(tmp) + L"klq-contract-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                     std::to_wstring(::GetTickCount64());
  ::CreateDirectoryW(dir.c_str(), nullptr);
  Volume v;
  v.sys = NewReal();
  v.dir.assign(dir.begin(), dir.end());
  v.watching = [] { ::Sleep(200); };
  v.done = [dir] {
    std::wstring from = dir + L'\0';
    SHFILEOPSTRUCTW op{};
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    op.fFlags = FOF_NO_UI;
    ::SHFileOperationW(&op);
  };
  return v;
}

}  // namespace klq::winsys::testing
