#include "platform/windows/system_library.h"

#include <string>

namespace hidflash::win {

namespace {
// Not in every SDK's headers for Windows 7; the loader knows them since the
// 2011 loader update of Windows 7 (KB2533623) and on every later Windows.
constexpr DWORD kSearchSystem32 = 0x00000800;  // LOAD_LIBRARY_SEARCH_SYSTEM32
}  // namespace

void restrictDllSearch() {
  // The current directory leaves the search order even where the call below
  // is missing.
  SetDllDirectoryW(L"");
  // Looked up rather than imported: a Windows 7 without the loader update
  // would refuse to start an executable that imports it.
  using SetDirectoriesFn = BOOL(WINAPI*)(DWORD);
  const auto setDefaultDirectories =
      procedure<SetDirectoriesFn>(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories");
  if (setDefaultDirectories != nullptr) setDefaultDirectories(kSearchSystem32);
}

HMODULE loadSystemLibrary(const wchar_t* name) {
  // By name, so that a manifest's side-by-side choice applies; the search
  // itself covers the system folder only.
  if (HMODULE module = LoadLibraryExW(name, nullptr, kSearchSystem32)) return module;
  if (GetLastError() != ERROR_INVALID_PARAMETER) return nullptr;
  // A loader that does not know the flag: by full path, with the DLL's own
  // imports searched from the system folder too.
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  const std::wstring path = std::wstring(system, length) + L"\\" + name;
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace hidflash::win
