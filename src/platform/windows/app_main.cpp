// hidflash.exe: the guard, the window with the real HID layer, the loop.
#include <windows.h>

#include "app/tool.h"
#include "platform/windows/instance_guard.h"
#include "platform/windows/main_window.h"
#include "platform/windows/system_library.h"
#include "platform/windows/win_hid.h"
#include "platform/windows/win_services.h"

int WINAPI wWinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, PWSTR /*commandLine*/,
                    int /*show*/) {
  using namespace hidflash;
  using namespace hidflash::win;

  // First of all: no DLL is looked for beside the executable or in the
  // current directory.
  restrictDllSearch();

  // Before any window exists. A refused copy ends here; the guard's
  // destructor gives back nothing (it never took the semaphore) and closes it.
  InstanceGuard guard;
  if (!guard.acquired()) {
    guard.showRefusal();
    return 0;
  }

  WinServices services;
  MainWindow window;
  WinHidController hid;
  int exitCode = 0;
  {
    Tool tool(services, hid, window);
    window.attach(&tool);
    tool.FormCreate();
    window.show();
    // The controller's first pass runs as soon as the loop does, before the
    // first poll tick.
    services.post([&hid] { hid.start(); });
    exitCode = runMessageLoop(window.hwnd());
    window.attach(nullptr);
  }
  return exitCode;
}
