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
// that, so arm() may simply start it. Each timeout is handed to the loop as a
// queued call rather than run inside QTimer's own activation: Qt never fires
// a timer again while its timeout slot is still running, so a handler that
// waits in a message box would otherwise silence its own timer. Queued, the
// timer keeps ticking in any nested loop, like a window timer does, and at
// most one tick is pending: further timeouts are dropped until it ran.
class QtTimer final : public QObject, public Timer {
 public:
  QtTimer(std::chrono::milliseconds interval, std::function<void()> onTick);

  // For tests: the QTimer behind it.
  [[nodiscard]] const QTimer& qtimer() const { return timer_; }

 protected:
  void arm() override;
  void disarm() override;

 private:
  void onTimeout();

  QTimer timer_;
  bool pending_ = false;
  // Bumped by disarm(), so a tick queued before a stop is dropped even when
  // the timer was started again before the tick got its turn.
  std::uint64_t generation_ = 0;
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
