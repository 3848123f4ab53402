// What the application's Windows tests share: the windows of a process they started.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace klq::app::test {

// A top-level window of the class (and visible, when asked) in the process pid (0: any), or null.
inline HWND findWindow(DWORD pid, std::wstring_view cls, bool visibleOnly = false) {
  struct search {
    DWORD pid;
    std::wstring_view cls;
    bool visibleOnly;
    HWND found;
  } s{pid, cls, visibleOnly, nullptr};
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<search*>(lp);
        wchar_t name[64];
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if ((!s->pid || pid == s->pid) && (!s->visibleOnly || IsWindowVisible(w)) && GetClassNameW(w, name, 64) &&
            std::wstring_view(name) == s->cls) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

// The first such window of the process, once it is up (within 60 s); null when the process ends
// first or none comes.
inline HWND windowOf(HANDLE process, std::wstring_view cls, bool visibleOnly = false) {
  for (int i = 0; i < 600; i++) {
    if (HWND w = findWindow(GetProcessId(process), cls, visibleOnly)) return w;
    if (WaitForSingleObject(process, 100) == WAIT_OBJECT_0) return nullptr;
  }
  return nullptr;
}

// A message box's text; the box's window comes before its text, so this waits for it (5 s).
inline std::wstring boxText(HWND box) {
  wchar_t text[512] = {};
  for (int i = 0; i < 100 && !text[0]; i++) {
    GetDlgItemTextW(box, 0xFFFF, text, 512);
    if (!text[0]) Sleep(50);
  }
  return text;
}

}  // namespace klq::app::test
