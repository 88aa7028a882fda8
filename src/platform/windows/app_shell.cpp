#include "platform/windows/app_shell.h"

#include "platform/windows/instance_guard.h"
#include "platform/windows/wide.h"
#include "platform/windows/win_services.h"
#include "platform/windows/window_ids.h"
#include "texts/texts.h"

namespace hidflash::win {

ToolWindow::ToolWindow(WinServices& services, HidController& hid)
    : services_(services), tool_(services, hid, desktop_) {
  form_.attach(&tool_);
}

ToolWindow::~ToolWindow() { form_.attach(nullptr); }

void ToolWindow::start(std::function<void()> startHid) {
  tool_.FormCreate();
  form_.show();
  services_.post(std::move(startHid));
}

int ToolWindow::run(const std::function<bool(WPARAM key)>& keyHook) {
  return runMessageLoop(form_.hwnd(), services_, keyHook);
}

void showAlreadyRunning(const std::wstring& executablePath) {
  const std::wstring caption =
      InstanceGuard::guardName(executablePath.c_str(), static_cast<DWORD>(executablePath.size()));
  MessageBoxW(nullptr, widen(texts::kAlreadyRunning).c_str(), caption.c_str(),
              MB_OK | MB_ICONERROR);
}

void bringRunningCopyToFront() {
  struct Search {
    std::wstring self;
    HWND found;
  } search{processImagePath(GetCurrentProcess()), nullptr};
  if (search.self.empty()) return;
  // The tool's main window of another process that runs the same file.
  EnumWindows(
      [](HWND hwnd, LPARAM param) CALLBACK -> BOOL {
        auto& s = *reinterpret_cast<Search*>(param);
        wchar_t cls[64] = {};
        if (GetClassNameW(hwnd, cls, 64) == 0 || std::wstring(cls) != kMainWindowClass) return TRUE;
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        if (owner == GetCurrentProcessId()) return TRUE;
        const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner);
        if (process == nullptr) return TRUE;
        const std::wstring image = processImagePath(process);
        CloseHandle(process);
        if (image.empty() ||
            CompareStringOrdinal(image.c_str(), -1, s.self.c_str(), -1, TRUE) != CSTR_EQUAL) {
          return TRUE;
        }
        s.found = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) return;
  // Asynchronously: a copy that hangs must not hang this one too.
  if (IsIconic(search.found)) ShowWindowAsync(search.found, SW_RESTORE);
  // Allowed: this process had the foreground, its box took the last input.
  SetForegroundWindow(search.found);
}

}  // namespace hidflash::win
