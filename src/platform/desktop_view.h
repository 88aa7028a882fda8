// What the desktop keeps and shows around the window while an update runs:
// the computer is kept from sleeping from the update start until it ends, and
// the taskbar button shows the progress, or the error state when the update
// stopped on a fault.
//
// DesktopView sits between the tool and the window: it passes every call on
// to the window unchanged and follows the update's phases and progress bar to
// drive a SleepInhibitor and a TaskbarProgress of the back end. The taskbar is
// told of the progress at most every `kTaskbarInterval`, so programming a
// block costs one clock reading and no system call.
#pragma once

#include <chrono>
#include <functional>

#include "platform/view.h"

namespace hidflash {

// Keeps the computer from going to sleep between acquire() and release(). acquire() while held and release() while
// not held change nothing. A back end that cannot inhibit says so once and
// lets the update go on.
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  virtual void acquire() = 0;
  virtual void release() = 0;
};

// The progress shown on the window's taskbar button (or launcher entry).
class TaskbarProgress {
 public:
  enum class State {
    None,    // no progress shown
    Normal,  // position of maximum
    Error,   // the update stopped at position of maximum
  };
  virtual ~TaskbarProgress() = default;
  // `maximum` is at least 1 and `position` within 0..maximum.
  virtual void show(State state, int position, int maximum) = 0;
};

class DesktopView final : public View {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kTaskbarInterval{250};

  // `window` receives every call; `inhibitor` and `taskbar` may be null (not
  // available on this desktop). `clock` defaults to the steady clock.
  DesktopView(View& window, SleepInhibitor* inhibitor, TaskbarProgress* taskbar, Clock clock = {});
  DesktopView(const DesktopView&) = delete;
  DesktopView& operator=(const DesktopView&) = delete;
  // Releases the inhibitor of an update that is still running.
  ~DesktopView() override;

  [[nodiscard]] bool updating() const { return updating_; }

  void setText(Control control, std::string_view text) override;
  void setB1Enabled(bool enabled) override;
  void setProgressMax(int maximum) override;
  void setProgressPosition(int position) override;
  void appendLog(std::string_view line) override;
  void clearLog() override;
  void updatePhase(UpdatePhase phase) override;

 private:
  void showTaskbar(TaskbarProgress::State state);

  View& window_;
  SleepInhibitor* inhibitor_;
  TaskbarProgress* taskbar_;
  Clock clock_;
  bool updating_ = false;
  int maximum_ = 1;
  int position_ = 0;
  std::chrono::steady_clock::time_point lastShown_{};
};

}  // namespace hidflash
