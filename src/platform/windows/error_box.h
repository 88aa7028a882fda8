// The default error box: what the operator sees when an error escapes an
// event handler. The tool goes on afterwards.
#pragma once

#include <windows.h>

#include <string>

namespace hidflash::win {

// The executable's file name without folder and extension ("hidflash").
std::wstring programName();

// Shows `what` (UTF-8) with an error icon and the program name as caption.
void showErrorBox(HWND owner, const char* what);

// Runs `fn`; an exception that escapes it is shown in the error box instead
// of unwinding through the window procedure that called it.
template <typename Fn>
void guarded(HWND owner, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& error) {
    showErrorBox(owner, error.what());
  } catch (...) {
    showErrorBox(owner, "Unknown error");
  }
}

}  // namespace hidflash::win
