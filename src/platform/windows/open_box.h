// Finding the message box a thread has open, as the demo's automatic operator
// and the test programs look for one: a visible window of the dialog class
// (#32770) among the thread's windows.
#pragma once

#include <windows.h>

#include <string>

namespace hidflash::win {

// A visible message box of thread `thread`; null when none is open.
inline HWND openBoxOf(DWORD thread) {
  HWND found = nullptr;
  EnumThreadWindows(
      thread,
      [](HWND hwnd, LPARAM param) CALLBACK -> BOOL {
        wchar_t cls[16] = {};
        GetClassNameW(hwnd, cls, 16);
        if (std::wstring(cls) == L"#32770" && IsWindowVisible(hwnd)) {
          *reinterpret_cast<HWND*>(param) = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

}  // namespace hidflash::win
