#include "platform/windows/app_shell.h"

#include "platform/windows/instance_guard.h"
#include "platform/windows/wide.h"
#include "platform/windows/window_ids.h"
#include "texts/texts.h"

namespace hidflash::win {

namespace {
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
    clickRecorder->pressed("B1");
  }
  return CallWindowProcW(formProcedure, hwnd, message, wParam, lParam);
}
}  // namespace

ToolWindow::ToolWindow(WinServices& services, HidController& hid, SessionRecorder* recorder)
    : services_(services),
      tool_(recorded<Services>(recorder, services), recorded<HidController>(recorder, hid),
            recorded<View>(recorder, desktop_)) {
  if (recorder != nullptr && formProcedure == nullptr) {
    clickRecorder = recorder;
    formProcedure = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(form_.hwnd(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&recordClicks)));
  }
  form_.attach(&tool_);
}

ToolWindow::~ToolWindow() {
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

}  // namespace hidflash::win
