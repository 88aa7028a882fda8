// The tool's host services on Win32: interval timers, blocking waits, message
// boxes and the companion-program kill (companion.h); also a way to run a
// callback on the UI thread from its message loop.
//
// Timers come in two kinds, chosen by interval:
//  * 10 ms and more: SetTimer on a message-only window. WM_TIMER is made by
//    the queue only when nothing else is waiting, so a tick is never pending
//    twice and comes only while the UI thread is free, in any message loop,
//    MessageBoxW's included.
//  * below 10 ms: SetTimer cannot go there (it raises every interval to
//    USER_TIMER_MINIMUM and ticks on the system's 15.6 ms clock), which would
//    more than double an update that takes one block per tick. A ticker
//    thread waits on a high-resolution waitable timer and posts one tick
//    message at a time to the same window; the next tick of a timer is
//    counted from the end of its last tick, so at least one interval passes
//    between two ticks in which the queue is empty and the window paints and
//    takes input.
// Both kinds are delivered through posted or generated messages, so nested
// loops (MessageBoxW) deliver them too.
//
// The tool's own message loop takes its messages from getMessage(), which
// also waits on a waitable timer of its own and runs fine ticks itself when
// they come due: one wake-up of the UI thread a tick instead of two (the
// ticker's and the posted message's), which under Wine are each a round trip
// through its server. Meanwhile the ticker only watches: a fine tick left
// undelivered for kLoopGrace (a loop not the tool's holds the UI thread: the
// window being moved, a menu, a scroll bar being dragged, a box) makes it
// post the ticks again until getMessage() runs once more. messageBox() hands
// the ticks to the ticker at once. Either way a tick is claimed under the
// lock by whoever delivers it, so it is delivered exactly once.
//
// Under Wine the loop waits for a fine tick by the wait's own timeout instead
// of on its waitable timer: there both are timeouts its server keeps, and the
// one ending by its timeout spares two round trips to the server a tick
// (setting the timer, and setting the queue's wake mask again after a wait
// that ended for an object).
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/services.h"

namespace hidflash::win {

class WinServices : public Services {
 public:
  // How the tool's loop waits for its next fine tick.
  enum class LoopWait {
    kSystem,   // by its timeout under Wine, else on its waitable timer
    kTimer,    // on its high-resolution waitable timer
    kTimeout,  // by the wait's own timeout
  };
  explicit WinServices(LoopWait loopWait = LoopWait::kSystem);
  ~WinServices() override;
  WinServices(const WinServices&) = delete;
  WinServices& operator=(const WinServices&) = delete;

  // Services.
  std::unique_ptr<Timer> createTimer(int id, std::chrono::milliseconds interval,
                                     std::function<void()> onTick) override;
  void sleep(std::chrono::milliseconds duration) override;
  void messageBox(std::string_view text) override;
  void terminateCompanion() override;

  // GetMessageW for the tool's own message loop, on the UI thread: waits for
  // the next message (false for WM_QUIT) and meanwhile runs the fine ticks
  // that come due.
  bool getMessage(MSG& msg);

  // Queues `fn` to run on the UI thread when its message loop is free. May be
  // called from any thread.
  void post(std::function<void()> fn);

  // Whether fine ticks and sleeps use a high-resolution waitable timer (else
  // the system timer period is raised to 1 ms while they need it).
  [[nodiscard]] bool highResolution() const { return highResolution_; }
  // Whether getMessage() waits for fine ticks by the wait's own timeout.
  [[nodiscard]] bool loopWaitsByTimeout() const { return loopByTimeout_; }

  // Implementation detail shared with the timer classes.
  struct Slot;

 private:
  friend struct WindowProcedure;
  void attachWindow(HWND hwnd) { hwnd_ = hwnd; }
  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
  static DWORD WINAPI tickerMain(void* self);
  void tickerLoop();
  void onCoarseTick(WPARAM key);
  void onFineTick(WPARAM slot, LPARAM generation);
  // The loop's part: runs the fine ticks that are due and not yet posted.
  void fireDueTicks();
  // Under lock_: the earliest due time of a tick nobody has claimed yet.
  LONGLONG earliestUnclaimedLocked() const;
  // Under lock_: the ticker posts the ticks again (a loop not the tool's runs).
  void tickerDeliversLocked(LONGLONG now);
  void runPosted();

  friend class CoarseTimer;
  friend class FineTimer;
  void armFine(Slot& slot);
  void disarmFine(Slot& slot);
  // Under lock_: makes the ticker's timer fire by `due` (counter units).
  void scheduleLocked(LONGLONG due, LONGLONG now);
  void raisePeriod(bool raise);

  HWND hwnd_ = nullptr;
  bool highResolution_ = false;
  HANDLE sleepTimer_ = nullptr;

  // Shared with the ticker thread, under lock_.
  SRWLOCK lock_ = SRWLOCK_INIT;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::deque<std::function<void()>> posted_;
  bool quit_ = false;
  int periodUsers_ = 0;
  // When the ticker's timer is set to fire (max: not set).
  LONGLONG scheduledDue_ = std::numeric_limits<LONGLONG>::max();
  // The tool's loop runs the fine ticks (getMessage); the ticker only
  // watches for ticks it leaves undelivered.
  bool loopDelivers_ = false;

  // The UI thread's own: the loop's timer and when it is set to fire.
  HANDLE loopTimer_ = nullptr;
  bool loopByTimeout_ = false;
  LONGLONG loopDue_ = std::numeric_limits<LONGLONG>::max();

  HANDLE tickerWake_ = nullptr;
  HANDLE tickerTimer_ = nullptr;
  HANDLE ticker_ = nullptr;
};

}  // namespace hidflash::win
