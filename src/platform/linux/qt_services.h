// The tool's host services on Qt: interval timers on QTimer, blocking sleep,
// message boxes with a nested loop, and the companion kill.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>

#include "platform/services.h"

namespace hidflash::lin {

// A timer of the main window on a precise QTimer.
//
// QTimer::start() restarts a running timer; Timer::start() already guards
// that, so arm() may simply start it. Each timeout is delivered at once, from
// QTimer's own activation. Qt never fires a timer again while that activation
// is still running, so a handler that waits in a message box would silence
// its own timer: before the box's nested loop runs, releaseTicksInProgress()
// starts every such timer afresh for the time its next tick has left, which
// gives it a new activation that ticks inside the box like a window timer.
class QtTimer final : public QObject, public Timer {
 public:
  QtTimer(std::chrono::milliseconds interval, std::function<void()> onTick);
  ~QtTimer() override;

  // For tests: the QTimer behind it.
  [[nodiscard]] const QTimer& qtimer() const { return timer_; }

  // Lets every running timer whose tick is being handled further down the
  // stack tick again in a nested loop, on its schedule.
  static void releaseTicksInProgress();

 protected:
  void arm() override;
  void disarm() override;

 private:
  void onTimeout();
  void restart(int firstInterval);

  QTimer timer_;
  int interval_;
  // The QTimer runs on a shortened first interval (after a release): the
  // next timeout puts the real one back.
  bool shortened_ = false;
  // Bumped at each start of the QTimer: a tick in progress belongs to the
  // activation it was started with.
  std::uint64_t activation_ = 0;
};

class QtServices final : public Services {
 public:
  // Call on the UI thread: sets that thread's timer slack.
  QtServices();
  std::unique_ptr<Timer> createTimer(int id, std::chrono::milliseconds interval,
                                     std::function<void()> onTick) override;
  void sleep(std::chrono::milliseconds duration) override;
  // A non-modal box without parent, waited on in a local event loop: a modal
  // box (QDialog::exec) would block the main window, which must stay usable.
  void messageBox(std::string_view text) override;
  void terminateCompanion() override;
};

}  // namespace hidflash::lin
