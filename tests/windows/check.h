// A few helpers shared by the Win32 test programs: checks that print one line
// each and a closing "N passed, M failed", and waits with a limit.
#pragma once

#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>

namespace hidflash::wintest {

inline int passed = 0;
inline int failed = 0;

inline void check(bool ok, const std::string& what, const std::string& detail = {}) {
  if (ok) {
    ++passed;
    std::printf("ok   %s\n", what.c_str());
  } else {
    ++failed;
    std::printf("FAIL %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  }
  std::fflush(stdout);
}

// Prints the closing line; the exit code of the test program.
inline int summary() {
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

// Polls `condition` every 20 ms until it holds or `limitMs` passes; messages
// of this thread are dispatched meanwhile.
inline bool waitFor(const std::function<bool()>& condition, DWORD limitMs) {
  const ULONGLONG end = GetTickCount64() + limitMs;
  for (;;) {
    if (condition()) return true;
    if (GetTickCount64() > end) return false;
    MSG msg;
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    } else {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
  }
}

// (Built by appending: GCC 12 warns falsely on some chains of string +.)
inline std::string quoted(const std::string& text) {
  std::string out(1, '\'');
  out += text;
  out += '\'';
  return out;
}

inline std::string numbered(const char* what, long long number) {
  std::string out(what);
  out += std::to_string(number);
  return out;
}

}  // namespace hidflash::wintest
