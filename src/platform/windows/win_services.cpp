#include "platform/windows/win_services.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "platform/windows/companion.h"
#include "platform/windows/error_box.h"
#include "platform/windows/system_library.h"
#include "platform/windows/wide.h"
#include "platform/windows/window_proc.h"
#include "texts/texts.h"

namespace hidflash::win {

namespace {

constexpr wchar_t kWindowClass[] = L"hidflash.services";
constexpr UINT kFineTickMessage = WM_APP + 1;
constexpr UINT kPostedMessage = WM_APP + 2;
// Intervals below this go to the ticker thread (USER_TIMER_MINIMUM).
constexpr UINT kCoarseMinimum = USER_TIMER_MINIMUM;
// Not in every SDK's headers; Windows 10 1803 and later.
constexpr DWORD kHighResolutionTimer = 0x00000002;
// How long a fine tick may stay undelivered while the tool's loop is to run
// it, before the ticker posts it after all: the UI thread is then held by a
// loop not the tool's (the window being moved, a menu, a scroll bar being
// dragged, a box opened elsewhere) or by a long handler. Short enough that
// the ticks go on behind such a loop at once to the eye; long enough that
// the ticker, which wakes this often to look, stays asleep for dozens of
// blocks of an update.
constexpr UINT kLoopGraceMs = 50;
constexpr LONGLONG kNever = std::numeric_limits<LONGLONG>::max();

LONGLONG counterNow() {
  LARGE_INTEGER value;
  QueryPerformanceCounter(&value);
  return value.QuadPart;
}

LONGLONG counterFrequency() {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return value.QuadPart;
  }();
  return frequency;
}

LONGLONG millisecondsToCounts(UINT ms) {
  return static_cast<LONGLONG>(ms) * counterFrequency() / 1000;
}

// A relative due time for SetWaitableTimer: negative, in 100 ns units,
// rounded up, so that the timer never fires before the counter reaches the
// due time.
LARGE_INTEGER relativeDueTime(LONGLONG counts) {
  LARGE_INTEGER due;
  due.QuadPart =
      -std::max<LONGLONG>(1, (counts * 10'000'000 + counterFrequency() - 1) / counterFrequency());
  return due;
}

// Whether the wait functions' own timeouts are as fine as a high-resolution
// waitable timer. Under Wine both are timeouts its server keeps, to the same
// millisecond; Wine's ntdll is known by the function it adds. On Windows a
// wait's timeout is counted in the system clock's ticks (15.6 ms unless the
// timer period is raised), so only the waitable timer ticks every 1 ms.
bool fineWaitTimeouts() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A wait's timeout in whole milliseconds, rounded up, that ends no earlier
// than `counts` from now.
DWORD timeoutMs(LONGLONG counts) {
  const LONGLONG ms = (counts * 1000 + counterFrequency() - 1) / counterFrequency();
  return static_cast<DWORD>(std::clamp<LONGLONG>(ms, 1, INFINITE - 1));
}

HANDLE createTickTimer(bool highResolution) {
  return highResolution
             ? CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS)
             : CreateWaitableTimerW(nullptr, FALSE, nullptr);
}

// timeBeginPeriod/timeEndPeriod, for systems without high-resolution
// waitable timers only. winmm.dll is not among the DLLs Windows always takes
// from its system folder, so it is not imported (a copy beside the executable
// would be loaded in its place) but loaded from the system folder the first
// time a fine timer or a sleep needs it.
struct TimerPeriod {
  using Fn = UINT(WINAPI*)(UINT);
  Fn begin = nullptr;
  Fn end = nullptr;

  static const TimerPeriod& get() {
    static const TimerPeriod period = [] {
      const HMODULE winmm = loadSystemLibrary(L"winmm.dll");
      TimerPeriod p;
      p.begin = procedure<Fn>(winmm, "timeBeginPeriod");
      p.end = procedure<Fn>(winmm, "timeEndPeriod");
      if (p.begin == nullptr || p.end == nullptr) p = TimerPeriod{};
      return p;
    }();
    return period;
  }
};

class ExclusiveLock {
 public:
  explicit ExclusiveLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~ExclusiveLock() { ReleaseSRWLockExclusive(&lock_); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  SRWLOCK& lock_;
};

}  // namespace

// One timer as the window procedure and the ticker thread see it. Slots live
// as long as the services; a destroyed timer leaves its slot without owner.
struct WinServices::Slot {
  class WinTimer* owner = nullptr;
  bool fine = false;
  UINT interval = 0;
  std::uint32_t generation = 0;
  // Coarse: the SetTimer identifier of the current arming (0: none).
  UINT_PTR key = 0;
  // Fine: armed, the current tick claimed (posted by the ticker or being
  // run by the loop) and not yet handled, next due time.
  bool armed = false;
  bool pending = false;
  LONGLONG due = 0;
};

class WinTimer : public Timer {
 public:
  WinTimer(WinServices& services, WinServices::Slot& slot, std::function<void()> onTick)
      : Timer(std::move(onTick)), services_(services), slot_(slot) {}
  void fire() { tick(); }

 protected:
  WinServices& services_;
  WinServices::Slot& slot_;
};

// SetTimer restarts a running timer; the base class already keeps start() on a
// running timer from reaching arm(). Each arming gets its own identifier, so
// a WM_TIMER left over from an earlier arming is recognised and dropped.
class CoarseTimer final : public WinTimer {
 public:
  CoarseTimer(WinServices& services, WinServices::Slot& slot, std::size_t index,
              std::function<void()> onTick)
      : WinTimer(services, slot, std::move(onTick)), index_(index) {}
  ~CoarseTimer() override {
    disarm();
    ExclusiveLock hold(services_.lock_);
    slot_.owner = nullptr;
  }

 protected:
  void arm() override {
    ++slot_.generation;
    slot_.key = (static_cast<UINT_PTR>(index_ + 1) << 16) | (slot_.generation & 0xFFFFU);
    SetTimer(services_.hwnd_, slot_.key, slot_.interval, nullptr);
  }
  void disarm() override {
    if (slot_.key != 0) KillTimer(services_.hwnd_, slot_.key);
    slot_.key = 0;
  }

 private:
  std::size_t index_;
};

class FineTimer final : public WinTimer {
 public:
  using WinTimer::WinTimer;
  ~FineTimer() override {
    disarm();
    ExclusiveLock hold(services_.lock_);
    slot_.owner = nullptr;
  }

 protected:
  void arm() override { services_.armFine(slot_); }
  void disarm() override { services_.disarmFine(slot_); }
};

WinServices::WinServices(LoopWait loopWait) {
  const WNDCLASSEXW wc = WindowProcedure::windowClass<WinServices>(kWindowClass);
  RegisterClassExW(&wc);
  hwnd_ = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                          this);

  tickerTimer_ = createTickTimer(true);
  sleepTimer_ = createTickTimer(true);
  highResolution_ = tickerTimer_ != nullptr && sleepTimer_ != nullptr;
  if (!highResolution_) {
    if (tickerTimer_ != nullptr) CloseHandle(tickerTimer_);
    if (sleepTimer_ != nullptr) CloseHandle(sleepTimer_);
    sleepTimer_ = nullptr;
    tickerTimer_ = createTickTimer(false);
  }
  if (loopWait == LoopWait::kSystem) {
    loopWait = highResolution_ && fineWaitTimeouts() ? LoopWait::kTimeout : LoopWait::kTimer;
  }
  loopByTimeout_ = loopWait == LoopWait::kTimeout;
  // Without it, getMessage() is GetMessageW and the ticker posts every tick.
  // (Waiting by its timeout, the loop does not set it.)
  loopTimer_ = createTickTimer(highResolution_);
  tickerWake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ticker_ = CreateThread(nullptr, 0, &WinServices::tickerMain, this, 0, nullptr);
}

WinServices::~WinServices() {
  {
    ExclusiveLock hold(lock_);
    quit_ = true;
  }
  SetEvent(tickerWake_);
  if (ticker_ != nullptr) {
    WaitForSingleObject(ticker_, INFINITE);
    CloseHandle(ticker_);
  }
  CloseHandle(tickerWake_);
  CloseHandle(tickerTimer_);
  if (loopTimer_ != nullptr) CloseHandle(loopTimer_);
  if (sleepTimer_ != nullptr) CloseHandle(sleepTimer_);
  while (periodUsers_ > 0) raisePeriod(false);
  DestroyWindow(hwnd_);
}

std::unique_ptr<Timer> WinServices::createTimer(int /*id*/, std::chrono::milliseconds interval,
                                                std::function<void()> onTick) {
  auto slot = std::make_unique<Slot>();
  slot->interval = static_cast<UINT>(std::clamp<long long>(interval.count(), 1, 0x7FFFFFFF));
  slot->fine = slot->interval < kCoarseMinimum;
  Slot& ref = *slot;
  std::size_t index = 0;
  {
    ExclusiveLock hold(lock_);
    index = slots_.size();
    slots_.push_back(std::move(slot));
  }
  std::unique_ptr<WinTimer> timer;
  if (ref.fine) {
    timer = std::make_unique<FineTimer>(*this, ref, std::move(onTick));
  } else {
    timer = std::make_unique<CoarseTimer>(*this, ref, index, std::move(onTick));
  }
  {
    // The ticker thread reads the owner under the lock.
    ExclusiveLock hold(lock_);
    ref.owner = timer.get();
  }
  return timer;
}

void WinServices::raisePeriod(bool raise) {
  if (highResolution_) return;
  // Without winmm the ticks keep the system's period: slower, still right.
  const TimerPeriod& period = TimerPeriod::get();
  if (period.begin == nullptr) return;
  if (raise) {
    if (periodUsers_++ == 0) period.begin(1);
  } else if (periodUsers_ > 0) {
    if (--periodUsers_ == 0) period.end(1);
  }
}

void WinServices::armFine(Slot& slot) {
  {
    ExclusiveLock hold(lock_);
    ++slot.generation;
    slot.armed = true;
    slot.pending = false;
    const LONGLONG now = counterNow();
    slot.due = now + millisecondsToCounts(slot.interval);
    scheduleLocked(slot.due, now);
  }
  raisePeriod(true);
}

void WinServices::disarmFine(Slot& slot) {
  bool wasArmed = false;
  {
    ExclusiveLock hold(lock_);
    wasArmed = slot.armed;
    ++slot.generation;
    slot.armed = false;
    slot.pending = false;
  }
  // The ticker is not woken: if it waits for this slot's due time, it finds
  // the slot stopped when that comes.
  if (wasArmed) raisePeriod(false);
}

void WinServices::scheduleLocked(LONGLONG due, LONGLONG now) {
  // The ticker waits on the timer whatever it knows, so setting the timer
  // to an earlier time from here is all it takes: no wake-up of the ticker,
  // which costs two more thread switches a block (and under Wine a round trip
  // to the server each). While the loop runs the ticks, the ticker wakes
  // only to see whether it did.
  if (loopDelivers_) due += millisecondsToCounts(kLoopGraceMs);
  if (due >= scheduledDue_) return;
  scheduledDue_ = due;
  const LARGE_INTEGER relative = relativeDueTime(due - now);
  SetWaitableTimer(tickerTimer_, &relative, 0, nullptr, nullptr, FALSE);
}

DWORD WINAPI WinServices::tickerMain(void* self) {
  static_cast<WinServices*>(self)->tickerLoop();
  return 0;
}

void WinServices::tickerLoop() {
  for (;;) {
    {
      ExclusiveLock hold(lock_);
      if (quit_) return;
      const LONGLONG now = counterNow();
      if (loopDelivers_) {
        // A tick the loop has left undelivered this long: the UI thread is
        // held by another loop, which delivers posted ticks only.
        const LONGLONG unclaimed = earliestUnclaimedLocked();
        if (unclaimed != kNever && unclaimed + millisecondsToCounts(kLoopGraceMs) <= now) {
          loopDelivers_ = false;
        }
      }
      LONGLONG earliest = kNever;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = *slots_[i];
        if (!slot.fine || slot.owner == nullptr || !slot.armed || slot.pending) continue;
        if (!loopDelivers_ && slot.due <= now) {
          slot.pending = true;
          PostMessageW(hwnd_, kFineTickMessage, i, static_cast<LPARAM>(slot.generation));
        } else {
          earliest = std::min(earliest, slot.due);
        }
      }
      scheduledDue_ = kNever;
      if (earliest != kNever) scheduleLocked(earliest, now);
    }
    // Timers armed later set the timer themselves (scheduleLocked).
    const HANDLE handles[] = {tickerWake_, tickerTimer_};
    WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  }
}

LONGLONG WinServices::earliestUnclaimedLocked() const {
  LONGLONG earliest = kNever;
  for (const auto& slot : slots_) {
    if (slot->fine && slot->owner != nullptr && slot->armed && !slot->pending) {
      earliest = std::min(earliest, slot->due);
    }
  }
  return earliest;
}

void WinServices::tickerDeliversLocked(LONGLONG now) {
  if (!loopDelivers_) return;
  loopDelivers_ = false;
  // The ticker's timer is set for its next look, a grace after the due time:
  // it fires at the due time now.
  const LONGLONG earliest = earliestUnclaimedLocked();
  if (earliest != kNever) scheduleLocked(earliest, now);
}

bool WinServices::getMessage(MSG& msg) {
  if (loopTimer_ == nullptr) return GetMessageW(&msg, nullptr, 0, 0) > 0;
  const auto taken = [this, &msg] {
    if (msg.message != WM_QUIT) return true;
    // The loop ends; whatever runs after it is served by the ticker.
    ExclusiveLock hold(lock_);
    tickerDeliversLocked(counterNow());
    return false;
  };
  for (;;) {
    LONGLONG due = kNever;
    {
      ExclusiveLock hold(lock_);
      // Back in the tool's loop (or in it for the first time): the ticks are
      // its own again. Those the ticker posted meanwhile come as messages.
      loopDelivers_ = true;
      due = earliestUnclaimedLocked();
    }
    const LONGLONG now = counterNow();
    if (due <= now) {
      // Due already (a long handler, two timers close together): a message
      // that waits goes first, so a stream of ticks never holds up input and
      // painting.
      if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return taken();
      fireDueTicks();
      continue;
    }
    if (loopByTimeout_) {
      // The wait ends by its own timeout when the tick comes due. Such a
      // wait leaves the queue's wake mask as it was set (a wait that ends
      // for an object, the loop's timer too, makes Wine set it again, one
      // more round trip to its server each block), and with
      // MWMO_INPUTAVAILABLE whatever came into the queue meanwhile, already
      // seen or not, ends the next wait at once.
      const DWORD woke =
          MsgWaitForMultipleObjectsEx(0, nullptr, due == kNever ? INFINITE : timeoutMs(due - now),
                                      QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      if (woke == WAIT_TIMEOUT) {
        // Nothing was in the queue when the tick came due.
        fireDueTicks();
        continue;
      }
      if (woke == WAIT_FAILED) {
        loopByTimeout_ = false;
        continue;
      }
      if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return taken();
      continue;
    }
    if (due != loopDue_) {
      if (due == kNever) {
        CancelWaitableTimer(loopTimer_);
      } else {
        const LARGE_INTEGER relative = relativeDueTime(due - now);
        SetWaitableTimer(loopTimer_, &relative, 0, nullptr, nullptr, FALSE);
      }
      loopDue_ = due;
    }
    const DWORD woke =
        MsgWaitForMultipleObjectsEx(1, &loopTimer_, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woke == WAIT_OBJECT_0) {
      // Round the loop, where a message that came into the queue before the
      // tick's time (the wait reports the timer first when both are there)
      // goes before the tick.
      loopDue_ = kNever;
      continue;
    }
    if (woke == WAIT_FAILED) {
      // Never expected; from now on the ticker posts every tick.
      CloseHandle(loopTimer_);
      loopTimer_ = nullptr;
      {
        ExclusiveLock hold(lock_);
        tickerDeliversLocked(counterNow());
      }
      return GetMessageW(&msg, nullptr, 0, 0) > 0;
    }
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return taken();
    // Only messages sent from other threads, handled inside PeekMessageW.
  }
}

void WinServices::fireDueTicks() {
  // One pass at one time: a timer that its tick starts again comes due
  // later, so no tick runs twice here.
  const LONGLONG now = counterNow();
  for (std::size_t i = 0;; ++i) {
    std::uint32_t generation = 0;
    {
      ExclusiveLock hold(lock_);
      if (i >= slots_.size()) return;
      Slot& slot = *slots_[i];
      if (!slot.fine || slot.owner == nullptr || !slot.armed || slot.pending || slot.due > now) {
        continue;
      }
      // Claimed: the ticker posts nothing for this tick.
      slot.pending = true;
      generation = slot.generation;
    }
    onFineTick(i, static_cast<LPARAM>(generation));
  }
}

void WinServices::onCoarseTick(WPARAM key) {
  const std::size_t index = (key >> 16) - 1;
  Slot* slot = nullptr;
  {
    ExclusiveLock hold(lock_);
    if (index < slots_.size()) slot = slots_[index].get();
  }
  if (slot == nullptr || slot->owner == nullptr || slot->key != key) {
    KillTimer(hwnd_, key);
    return;
  }
  guarded(nullptr, [slot] { slot->owner->fire(); });
}

void WinServices::onFineTick(WPARAM index, LPARAM generation) {
  Slot* slot = nullptr;
  const auto gen = static_cast<std::uint32_t>(generation);
  {
    ExclusiveLock hold(lock_);
    if (index >= slots_.size()) return;
    slot = slots_[index].get();
    if (slot->owner == nullptr || !slot->armed || slot->generation != gen) return;
  }
  guarded(nullptr, [slot] { slot->owner->fire(); });
  ExclusiveLock hold(lock_);
  if (slot->armed && slot->generation == gen) {
    // The next tick is counted from the end of this one. (A handler that
    // stopped and started its timer has armed it afresh already.)
    slot->pending = false;
    const LONGLONG now = counterNow();
    slot->due = now + millisecondsToCounts(slot->interval);
    scheduleLocked(slot->due, now);
  }
}

void WinServices::sleep(std::chrono::milliseconds duration) {
  if (duration.count() <= 0) return;
  if (sleepTimer_ != nullptr) {
    const LARGE_INTEGER due =
        relativeDueTime(millisecondsToCounts(static_cast<UINT>(duration.count())));
    if (SetWaitableTimer(sleepTimer_, &due, 0, nullptr, nullptr, FALSE)) {
      WaitForSingleObject(sleepTimer_, INFINITE);
      return;
    }
  }
  raisePeriod(true);
  Sleep(static_cast<DWORD>(duration.count()));
  raisePeriod(false);
}

void WinServices::messageBox(std::string_view text) {
  // No owner: the main window stays usable, and the box's own loop keeps
  // delivering timer ticks, device notices and input reports. The box's loop
  // delivers posted ticks only: the ticker posts them again from now on.
  {
    ExclusiveLock hold(lock_);
    tickerDeliversLocked(counterNow());
  }
  MessageBoxW(nullptr, widen(text).c_str(), L"", MB_OK);
}

void WinServices::terminateCompanion() {
  // Every running GXE_w38.exe of the operator's own user is ended at once,
  // and nothing is waited for.
  terminateProcessesNamed(widen(texts::kCompanionImage), openToEnd);
}

void WinServices::post(std::function<void()> fn) {
  {
    ExclusiveLock hold(lock_);
    posted_.push_back(std::move(fn));
  }
  PostMessageW(hwnd_, kPostedMessage, 0, 0);
}

void WinServices::runPosted() {
  std::function<void()> fn;
  {
    ExclusiveLock hold(lock_);
    if (posted_.empty()) return;
    fn = std::move(posted_.front());
    posted_.pop_front();
  }
  guarded(nullptr, fn);
}

LRESULT WinServices::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_TIMER:
      onCoarseTick(wParam);
      return 0;
    case kFineTickMessage:
      onFineTick(wParam, lParam);
      return 0;
    case kPostedMessage:
      runPosted();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, message, wParam, lParam);
}

}  // namespace hidflash::win
