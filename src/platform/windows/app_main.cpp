// hidflash.exe: the guard, the window with the real HID layer, the loop.
#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/session_recorder.h"
#include "platform/windows/app_shell.h"
#include "platform/windows/hid/win_hid_controller.h"
#include "platform/windows/instance_guard.h"
#include "platform/windows/system_library.h"
#include "platform/windows/taskbar_progress.h"
#include "platform/windows/wide.h"
#include "platform/windows/win_services.h"

namespace {
// "windows 10.0.19045" (the version the system tells the program; under Wine
// the Windows version Wine plays).
std::string windowsVersion() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  std::string text = "windows";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (GetVersionExW(&info)) {
    char separator = ' ';
    for (const DWORD part : {info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber}) {
      text += separator;
      text += std::to_string(part);
      separator = '.';
    }
  }
#pragma GCC diagnostic pop
  return text;
}

// "The device is not connected, error 1167"; empty for no error.
std::string lastErrorText(DWORD error) {
  return error == 0 ? std::string() : hidflash::win::systemErrorText(error);
}
}  // namespace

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

  // HIDFLASH_RECORD=FILE: every transfer of the session, with GetLastError
  // when it fails, and every device event go to FILE (a bug report's
  // recording; hidflash-scenario --replay plays it back).
  const std::unique_ptr<SessionRecorder> recorder = SessionRecorder::fromEnvironment(
      windowsVersion(), {[] { SetLastError(0); }, [] { return lastErrorText(GetLastError()); }});

  WinServices services;
  WinHidController hid;
  ToolWindow window(services, hid, recorder.get());
  window.start([&hid] { hid.start(); });
  return window.run();
}
