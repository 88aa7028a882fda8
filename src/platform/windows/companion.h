// Ends the companion program at start-up: every running process of the
// operator's own user whose image file has the companion's name, as
// "taskkill /F /IM" would, without waiting.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace hidflash::win {

// The full path of the image file the process behind `process` runs; empty
// when it cannot be read.
std::wstring processImagePath(HANDLE process);

// Ends every running process of this user whose image file is named `image`
// (compared without regard to case), as "taskkill /F /IM" would, without
// waiting. Processes are found in a snapshot and opened through `open`
// (OpenProcess with PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE);
// a process is ended only when the image behind the opened handle is still
// `image`, since an identifier from the snapshot may since have been reused.
void terminateProcessesNamed(const std::wstring& image,
                             const std::function<HANDLE(DWORD processId)>& open);

// Opens a process for terminateProcessesNamed: enough to read its image and
// user and to end it (PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE).
HANDLE openToEnd(DWORD processId);

}  // namespace hidflash::win
