// hidflash.exe: the guard, the window with the real HID layer, the loop.
#include <windows.h>

#include <optional>
#include <string>

#include "platform/windows/app_shell.h"
#include "platform/windows/instance_guard.h"
#include "platform/windows/system_library.h"
#include "platform/windows/taskbar_progress.h"
#include "platform/windows/win_hid.h"
#include "platform/windows/win_services.h"

int WINAPI wWinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, PWSTR /*commandLine*/,
                    int /*show*/) {
  using namespace hidflash;
  using namespace hidflash::win;

  // First of all: no DLL is looked for beside the executable or in the
  // current directory.
  restrictDllSearch();

  // Before any window exists. A refused copy ends here.
  const std::wstring exe = executablePath();
  const std::optional<InstanceGuard> guard = InstanceGuard::acquire(exe);
  if (!guard) {
    showAlreadyRunning(exe);
    bringRunningCopyToFront();
    return 0;
  }

  WinServices services;
  WinHidController hid;
  ToolWindow window(services, hid);
  window.start([&hid] { hid.start(); });
  return window.run();
}
