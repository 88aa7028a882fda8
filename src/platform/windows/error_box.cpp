/*
 * Builds a message caption from the running executable's own path and shows an error text under it
 * in a modal box.
 */
#include "platform/windows/error_box.h"

#include "platform/windows/wide.h"

namespace hidflash::win {

std::wstring programName() {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  // A path too long for the buffer returns MAX_PATH, so the caption becomes empty instead of a
  // truncated name.
  std::wstring name(buffer, length < MAX_PATH ? length : 0);
  const std::size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name.erase(0, slash + 1);
  const std::size_t dot = name.find_last_of(L'.');
  if (dot != std::wstring::npos && dot > 0) name.erase(dot);
  return name;
}

void showErrorBox(HWND owner, const char* what) {
  MessageBoxW(owner, widen(what).c_str(), programName().c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace hidflash::win
