#include "platform/windows/app_shell.h"

#include "platform/windows/instance_guard.h"
#include "platform/windows/wide.h"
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

}  // namespace hidflash::win
