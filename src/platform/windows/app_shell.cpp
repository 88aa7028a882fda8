/*
 * Runs the main window with its tool and deals with a refused second copy. The constructor hands
 * the tool either the host's objects or the recorder's wrappers around them, and hooks the window
 * procedure so that button clicks are recorded too. start() comes before run(), whose loop works
 * off what start() queued. The two free functions need no ToolWindow: one shows the refusal box,
 * the other searches the top-level windows for the running copy.
 */
#include "platform/windows/app_shell.h"

#include "platform/windows/companion.h"
#include "platform/windows/instance_guard.h"
#include "platform/windows/wide.h"
#include "platform/windows/win_services.h"
#include "platform/windows/window_ids.h"
#include "texts/texts.h"

namespace hidflash::win {

namespace {
// Callers name T as the interface, so that the matching wrap() is chosen and both branches give
// the same reference type.
template <typename T>
T& recorded(SessionRecorder* recorder, T& host) {
  return recorder != nullptr ? recorder->wrap(host) : host;
}

// The window's own procedure, and the recorder that is told of each click on
// the update button before the window handles it (one main window per
// process).
WNDPROC formProcedure = nullptr;
SessionRecorder* clickRecorder = nullptr;

LRESULT CALLBACK recordClicks(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == kIdB1 &&
      clickRecorder != nullptr) {
    // Written before the window acts on the click, so PRESS comes ahead of the lines the click
    // causes.
    clickRecorder->pressed("B1");
  }
  return CallWindowProcW(formProcedure, hwnd, message, wParam, lParam);
}
}  // namespace

ToolWindow::ToolWindow(WinServices& services, HidController& hid, SessionRecorder* recorder)
    : services_(services),
      tool_(recorded<Services>(recorder, services), recorded<HidController>(recorder, hid),
            recorded<View>(recorder, desktop_)) {
  // Only one window at a time is hooked: the saved procedure is shared by the process and also
  // marks the hook as taken.
  if (recorder != nullptr && formProcedure == nullptr) {
    clickRecorder = recorder;
    formProcedure = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(form_.hwnd(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&recordClicks)));
  }
  form_.attach(&tool_);
}

ToolWindow::~ToolWindow() {
  // tool_ is declared last and so destroyed first; the form outlives it and must not keep the
  // pointer.
  form_.attach(nullptr);
  if (formProcedure != nullptr && clickRecorder != nullptr) {
    SetWindowLongPtrW(form_.hwnd(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(formProcedure));
    formProcedure = nullptr;
    clickRecorder = nullptr;
  }
}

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
        // Full paths are compared without regard to case: C:\Tools\a.exe matches c:\tools\A.EXE,
        // but the same file name in another folder does not.
        if (image.empty() ||
            CompareStringOrdinal(image.c_str(), -1, s.self.c_str(), -1, TRUE) != CSTR_EQUAL) {
          return TRUE;
        }
        s.found = hwnd;
        // FALSE ends the enumeration at the first match; each TRUE above moves on to the next
        // window.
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
