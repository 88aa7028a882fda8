// The update's progress on the window's taskbar button (ITaskbarList3): the
// bar in the normal state while the update runs, the error state where it
// stopped on a fault (until the next update starts), nothing otherwise.
//
// The shell takes these calls only once it has made the window's button: it
// says so with the registered "TaskbarButtonCreated" message, again after
// Explorer restarts. Until then the last state is kept and given then. The
// message is watched through a subclass of the main window (its procedure
// replaced by one that passes every message on), so the window procedure
// knows nothing of it.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

#include "platform/desktop_view.h"

namespace hidflash::win {

// The two ITaskbarList3 calls the tool makes, for one window.
class TaskbarList {
 public:
  // TBPF_ values, as ITaskbarList3 takes them.
  enum Flag : int { kNoProgress = 0, kNormal = 0x2, kError = 0x4 };
  virtual ~TaskbarList() = default;
  virtual void setProgressValue(HWND window, unsigned long long completed,
                                unsigned long long total) = 0;
  virtual void setProgressState(HWND window, Flag flag) = 0;
};

// The shell's TaskbarList object; null when COM or the object is missing.
std::unique_ptr<TaskbarList> createShellTaskbarList();

class TaskbarButtonProgress final : public TaskbarProgress {
 public:
  using Factory = std::function<std::unique_ptr<TaskbarList>()>;

  // `factory` makes the taskbar object when the button exists (tests pass a
  // recording one).
  explicit TaskbarButtonProgress(HWND window, Factory factory = &createShellTaskbarList);
  TaskbarButtonProgress(const TaskbarButtonProgress&) = delete;
  TaskbarButtonProgress& operator=(const TaskbarButtonProgress&) = delete;
  ~TaskbarButtonProgress() override;

  void show(State state, int position, int maximum) override;

  // The registered message the shell sends when the button exists.
  static UINT buttonCreatedMessage();

 private:
  static LRESULT CALLBACK subclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void onButtonCreated();
  void apply();

  HWND window_;
  WNDPROC windowProc_ = nullptr;  // the window's own procedure, called for every message
  Factory factory_;
  std::unique_ptr<TaskbarList> list_;
  State state_ = State::None;
  int position_ = 0;
  int maximum_ = 1;
  // The state the button has: a new button has none.
  TaskbarList::Flag applied_ = TaskbarList::kNoProgress;
};

}  // namespace hidflash::win
