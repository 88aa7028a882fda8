// What the tool and the demo share around the main window: the window with
// its tool, the single-instance refusal, and the run of the message loop.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "app/tool.h"
#include "platform/desktop_view.h"
#include "platform/hid.h"
#include "platform/session_recorder.h"
#include "platform/windows/main_window.h"
#include "platform/windows/power_request.h"
#include "platform/windows/taskbar_progress.h"
#include "platform/windows/win_services.h"

namespace hidflash::win {

// The main window and the tool behind it. The window exists and Timer1 runs
// once this is constructed; start() is the caller's next step.
// `services` and `hid` must outlive it. While an update runs, the computer
// does not go to sleep and the taskbar button shows the progress. With a
// `recorder` (which must outlive it too) the tool works through its
// wrappers and the operator's clicks on the update button are written down.
class ToolWindow {
 public:
  ToolWindow(WinServices& services, HidController& hid, SessionRecorder* recorder = nullptr);
  ~ToolWindow();
  ToolWindow(const ToolWindow&) = delete;
  ToolWindow& operator=(const ToolWindow&) = delete;

  [[nodiscard]] TMForm& form() { return form_; }
  [[nodiscard]] Tool& tool() { return tool_; }

  // FormCreate, the window shown, and the controller's start-up pass
  // (`startHid`) queued so that it runs as soon as the loop does, before the
  // first poll tick.
  void start(std::function<void()> startHid);
  // The message loop until the window is closed (runMessageLoop, with the
  // services' fine ticks); returns its exit code.
  int run(const std::function<bool(WPARAM key)>& keyHook = {});

 private:
  WinServices& services_;
  TMForm form_;
  ExecutionStateInhibitor inhibitor_;
  TaskbarButtonProgress taskbar_{form_.hwnd()};
  DesktopView desktop_{form_, &inhibitor_, &taskbar_};
  Tool tool_;
};

// Shows the refusal of a second copy: a box without owner, captioned with the
// guard's name for `executablePath`, with an error icon. Returns when it is
// dismissed.
void showAlreadyRunning(const std::wstring& executablePath);

// Brings the window of the running copy of this executable (the same image
// file) to the front, restored if it was minimised: called by a refused copy
// after its box, so the operator finds the copy that holds the instrument.
void bringRunningCopyToFront();

}  // namespace hidflash::win
