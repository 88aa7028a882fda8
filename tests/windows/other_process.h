// Looking at another process's windows from outside, as an operator's eye
// would: shared by the programs that drive the real hidflash.exe.
#pragma once

#include <windows.h>

#include <string>

namespace hidflash::wintest {

// A window's text through WM_GETTEXT, which the system carries across
// processes; empty when the window does not answer within 5 s.
inline std::wstring textOf(HWND hwnd) {
  wchar_t buffer[512] = {};
  SendMessageTimeoutW(hwnd, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buffer), SMTO_BLOCK, 5000,
                      nullptr);
  return buffer;
}

// A top-level window of process `pid` with window class `cls`.
inline HWND findWindow(DWORD pid, const wchar_t* cls, bool visibleOnly = true) {
  struct Search {
    DWORD pid;
    const wchar_t* cls;
    bool visibleOnly;
    HWND found;
  } search{pid, cls, visibleOnly, nullptr};
  EnumWindows(
      [](HWND hwnd, LPARAM param) CALLBACK -> BOOL {
        auto& s = *reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        wchar_t name[64] = {};
        GetClassNameW(hwnd, name, 64);
        if (owner == s.pid && std::wstring(name) == s.cls &&
            (!s.visibleOnly || IsWindowVisible(hwnd))) {
          s.found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace hidflash::wintest
