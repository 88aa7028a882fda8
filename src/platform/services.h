// Services the tool takes from its host: interval timers, blocking waits,
// message boxes with a nested loop, and the companion-program kill.
//
// Every back end (Qt, Win32, the virtual loop of the tests) implements them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace hidflash {

// An interval timer of the main window. Ticks arrive on the UI thread, only
// while it is free (never inside another handler, except through a nested
// message loop), and at most one tick is pending at a time.
//
// The rules live here, so that every back end has them the same way:
//  * start() on a stopped timer begins its interval afresh;
//  * start() on a running timer changes nothing (Qt's and Win32's own start
//    calls restart a running timer, which would delay a poll or a block);
//  * stop() ends the ticks; a tick already queued by the back end is dropped.
class Timer {
 public:
  explicit Timer(std::function<void()> onTick) : onTick_(std::move(onTick)) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  virtual ~Timer() = default;

  void start() {
    if (!running_) {
      running_ = true;
      arm();
    }
  }
  void stop() {
    if (running_) {
      running_ = false;
      disarm();
    }
  }
  [[nodiscard]] bool running() const { return running_; }

 protected:
  // Back ends: begin delivering ticks every interval, counted from now.
  virtual void arm() = 0;
  // Back ends: stop delivering ticks.
  virtual void disarm() = 0;
  // Back ends call this for each tick; a tick of a stopped timer is dropped.
  void tick() {
    if (running_) onTick_();
  }

 private:
  std::function<void()> onTick_;
  bool running_ = false;
};

class Services {
 public:
  virtual ~Services() = default;

  // Creates a stopped timer. `id` (1-4) names it in traces; `interval` below
  // the host's minimum timer period is raised to it.
  virtual std::unique_ptr<Timer> createTimer(int id, std::chrono::milliseconds interval,
                                             std::function<void()> onTick) = 0;

  // Blocks the UI thread; no event is handled meanwhile.
  virtual void sleep(std::chrono::milliseconds duration) = 0;

  // Shows a modal box with `text`, an empty caption and one OK button, with no
  // owner window, and returns when the operator closes it. Meanwhile a nested
  // loop keeps the window usable: running timers tick, device events and input
  // reports are handled, and they may change the tool's state.
  virtual void messageBox(std::string_view text) = 0;

  // Force-terminates every running copy of the companion program. Does not
  // wait and reports nothing.
  virtual void terminateCompanion() = 0;
};

}  // namespace hidflash
