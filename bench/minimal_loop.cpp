// The yardstick of an update through a real event loop: the tool's own
// sequence against the same simulated instrument, with nothing around it but
// plain sleeps. Its "loop" keeps the tool's timers as due times, sleeps until
// the earliest one is due and ticks it; the waits inside the exchanges (10 ms
// after an echoing command, 5 ms after a cell write) are sleeps as well, and
// the thread has the same 1 ns timer slack as the tool's UI thread. No window,
// no toolkit: what hidflash-demo takes beyond this is the toolkit's loop,
// the window and the demo itself.
//
//   hidflash-bench-minimal-loop [--echo] [--latency-us N]
//
// Built for Windows (hidflash-bench-minimal-loop.exe, run under Wine by
// bench/wine_loop.sh) it waits the way the Win32 back end does: on a
// high-resolution waitable timer, or with `--sleep` on plain Sleep with the
// system timer period raised to 1 ms (the back end's way where there is no
// high-resolution timer). With `--msg-wait` it waits on that timer and on the
// thread's message queue together (MsgWaitForMultipleObjectsEx), as the
// tool's message loop does on Windows: what a GUI thread's wait costs beyond a
// plain one, with no window and no message to handle. (Under Wine the tool's
// loop waits on the queue by the wait's own timeout instead, one request to
// Wine's server a tick where this makes three.)
//
// Like `hidflash-demo --auto`, it lets the first poll enable B1, presses
// it, and prints UPDATE_MS, the time from the press to the completion's log
// line, on standard error; with `--end-at-mark`, to the first transfer that
// finds the instrument's valid mark back after the press took it away (the
// reply to the mark, just before that line), the end the Windows demo
// measures. Exit code 0 only when the update succeeded and the
// instrument holds the image.
#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <mmsystem.h>
#else
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/tool.h"
#include "platform/services.h"
#include "platform/view.h"
#include "protocol/commands.h"
#include "sim/instrument.h"
#include "sim/sim_hid.h"
#include "texts/texts.h"
#include "update/firmware_image.h"

namespace {

using namespace hidflash;
using Clock = std::chrono::steady_clock;

// Every wait of the run: the timers' intervals, the exchanges' waits and the
// simulated instrument's latency.
class Waiter {
 public:
#ifdef _WIN32
  Waiter(bool plainSleep, bool withQueue) : withQueue_(withQueue && !plainSleep) {
    if (!plainSleep) {
      // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, as the back end asks for it.
      timer_ = CreateWaitableTimerExW(nullptr, nullptr, 0x00000002, TIMER_ALL_ACCESS);
    }
    if (timer_ == nullptr) timeBeginPeriod(1);
    std::fprintf(stderr, "waits: %s\n",
                 timer_ == nullptr ? "Sleep, timer period 1 ms"
                 : withQueue_      ? "high-resolution waitable timer and the message queue"
                                   : "high-resolution waitable timer");
  }
  ~Waiter() {
    if (timer_ != nullptr) {
      CloseHandle(timer_);
    } else {
      timeEndPeriod(1);
    }
  }
  void wait(Clock::duration duration) const {
    if (duration <= Clock::duration::zero()) return;
    if (timer_ != nullptr) {
      LARGE_INTEGER due;
      due.QuadPart = -std::max<long long>(
          1, std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count() / 100);
      if (SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) {
        if (!withQueue_) {
          WaitForSingleObject(timer_, INFINITE);
          return;
        }
        while (MsgWaitForMultipleObjectsEx(1, &timer_, INFINITE, QS_ALLINPUT,
                                           MWMO_INPUTAVAILABLE) != WAIT_OBJECT_0) {
          MSG msg;
          while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        }
        return;
      }
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    Sleep(static_cast<DWORD>(ms));
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

 private:
  bool withQueue_ = false;
  HANDLE timer_ = nullptr;
#else
  Waiter(bool /*plainSleep*/, bool /*withQueue*/) {
    // The tool's UI thread runs with this slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }
  void wait(Clock::duration duration) const {
    if (duration > Clock::duration::zero()) std::this_thread::sleep_for(duration);
  }
#endif
};

class SleepTimer final : public Timer {
 public:
  SleepTimer(std::chrono::milliseconds interval, std::function<void()> onTick)
      : Timer(std::move(onTick)), interval_(interval) {}
  void fire() { tick(); }
  [[nodiscard]] Clock::time_point due() const { return due_; }
  void rearm() { due_ = Clock::now() + interval_; }

 protected:
  void arm() override { rearm(); }
  void disarm() override {}

 private:
  std::chrono::milliseconds interval_;
  Clock::time_point due_{};
};

class SleepServices final : public Services {
 public:
  explicit SleepServices(const Waiter& waiter) : waiter_(waiter) {}

  std::unique_ptr<Timer> createTimer(int /*id*/, std::chrono::milliseconds interval,
                                     std::function<void()> onTick) override {
    auto timer = std::make_unique<SleepTimer>(interval, std::move(onTick));
    timers_.push_back(timer.get());
    return timer;
  }
  void sleep(std::chrono::milliseconds duration) override { waiter_.wait(duration); }
  void messageBox(std::string_view text) override {
    std::fprintf(stderr, "box: %.*s\n", static_cast<int>(text.size()), text.data());
  }
  void terminateCompanion() override {}

  void post(std::function<void()> fn) { posted_.push_back(std::move(fn)); }

  // Runs what was posted, then sleeps until the earliest running timer is due
  // and ticks it. False when nothing runs.
  bool step() {
    while (!posted_.empty()) {
      auto fn = std::move(posted_.front());
      posted_.pop_front();
      fn();
    }
    SleepTimer* next = nullptr;
    for (SleepTimer* timer : timers_) {
      if (timer->running() && (next == nullptr || timer->due() < next->due())) next = timer;
    }
    if (next == nullptr) return false;
    waiter_.wait(next->due() - Clock::now());
    // A window timer's next interval counts from its tick, as a timer that
    // is stopped and started again inside its tick does.
    next->rearm();
    next->fire();
    return true;
  }

 private:
  const Waiter& waiter_;
  std::vector<SleepTimer*> timers_;
  std::deque<std::function<void()>> posted_;
};

// Keeps what the completion is recognised by; shows nothing.
class QuietView final : public View {
 public:
  void setText(Control /*control*/, std::string_view /*text*/) override {}
  void setB1Enabled(bool enabled) override { b1Enabled = enabled; }
  void setProgressMax(int /*maximum*/) override {}
  void setProgressPosition(int /*position*/) override {}
  void appendLog(std::string_view line) override {
    if (line == texts::kUpdateDone) doneAt = Clock::now();
    lastLine = line;
  }
  void clearLog() override {}

  bool b1Enabled = false;
  std::string lastLine;
  Clock::time_point doneAt{};
};

}  // namespace

int main(int argc, char* argv[]) {
  bool echo = false;
  bool plainSleep = false;
  bool withQueue = false;
  bool endAtMark = false;
  long latencyUs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--echo") {
      echo = true;
    } else if (arg == "--sleep") {
      plainSleep = true;
    } else if (arg == "--msg-wait") {
      withQueue = true;
    } else if (arg == "--end-at-mark") {
      endAtMark = true;
    } else if (arg == "--latency-us" && i + 1 < argc) {
      latencyUs = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: hidflash-bench-minimal-loop [--echo] [--latency-us N] [--sleep | "
                   "--msg-wait] [--end-at-mark]\n");
      return 2;
    }
  }

  const Waiter waiter(plainSleep, withQueue);
  SleepServices services(waiter);
  sim::SimHidController hid(
      [&services](std::function<void()> fn) { services.post(std::move(fn)); });
  const auto started = Clock::now();
  sim::InstrumentConfig config;
  config.setAllStatus(echo ? sim::Status::Echo : sim::Status::Zero);
  auto instrument = std::make_shared<sim::Instrument>(
      config, [started] { return std::chrono::duration_cast<sim::Micros>(Clock::now() - started); },
      nullptr);
  instrument->setRecording(false);
  instrument->setExpectedImage(FirmwareImage());
  // The instrument's per-transfer hook (with no latency asked, one of 1 us
  // that waits for nothing) sees the valid mark come back.
  bool pressed = false;
  bool markRemoved = false;
  std::optional<Clock::time_point> markedAt;
  if (latencyUs > 0 || endAtMark) {
    instrument->setLatency(sim::Micros(latencyUs > 0 ? latencyUs : 1), [&](sim::Micros wait) {
      if (endAtMark && pressed && !markedAt) {
        if (instrument->cell(ValidFlagCell) != kValidFlagValid) {
          markRemoved = true;
        } else if (markRemoved) {
          markedAt = Clock::now();
        }
      }
      if (latencyUs > 0) waiter.wait(wait);
    });
  }
  hid.plug(instrument);

  QuietView view;
  Tool tool(services, hid, view);
  tool.FormCreate();
  hid.start();
  // The first poll enables B1.
  while (!view.b1Enabled) {
    if (!services.step()) return 1;
  }
  const Clock::time_point pressedAt = Clock::now();
  pressed = true;
  tool.B1Click();
  // The update ends when the completion has handed back to the poll.
  while (!tool.timer(1).running()) {
    if (!services.step()) break;
  }
  const bool done = view.lastLine == texts::kUpdateDone && instrument->areaMatchesImage();
  if (!done) {
    std::fprintf(stderr, "hidflash-bench-minimal-loop: the update failed\n");
    return 1;
  }
  if (endAtMark && !markedAt) {
    std::fprintf(stderr, "hidflash-bench-minimal-loop: the valid mark was not seen\n");
    return 1;
  }
  const Clock::time_point end = endAtMark ? *markedAt : view.doneAt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - pressedAt).count();
  std::fprintf(stderr, "UPDATE_MS %lld\n", static_cast<long long>(ms));
  return 0;
}
