// Loading Windows' own DLLs so that a DLL of the same name planted beside the
// executable (a Downloads folder) or in the current directory never runs.
//
// The executable imports only DLLs that Windows maps from its system folder
// whatever the search order (the KnownDLLs: KERNEL32, USER32, GDI32, ADVAPI32,
// SHELL32, msvcrt); every other system DLL is loaded at run time through
// loadSystemLibrary(), and only when it is needed.
#pragma once

#include <windows.h>

namespace hidflash::win {

// Limits the DLL search of this process to the system folder, so that no
// later load (ours or one a system DLL makes for us) looks into the
// executable's folder or the current directory. Called first thing in the
// program, before any window or library exists.
void restrictDllSearch();

// Loads a DLL of the system folder by its file name ("winmm.dll"); nullptr when
// it cannot be loaded. A DLL named in the executable's manifest (the common
// controls 6) comes from the side-by-side store as the manifest asks.
HMODULE loadSystemLibrary(const wchar_t* name);

// GetProcAddress gives a generic function pointer; the detour through
// void(*)() is the sanctioned way to cast it to the real signature.
template <typename Fn>
Fn procedure(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace hidflash::win
