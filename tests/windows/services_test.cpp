// The Win32 host services: the timer rules on both kinds of timer (SetTimer
// for long intervals, the ticker thread for short ones), ticks and posted
// callbacks inside the nested loop of a message box, and blocking waits that
// dispatch nothing. Runs under Wine (or Windows); prints "N passed, M failed".
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/windows/instance_guard.h"
#include "platform/windows/win_services.h"
#include "tests/windows/check.h"

namespace {

using namespace hidflash;
using namespace hidflash::win;
using namespace hidflash::wintest;
using std::chrono::milliseconds;

constexpr DWORD kLimitMs = 10'000;

// Runs `fn` from the message loop, as an event handler would run.
void runAsEvent(WinServices& services, const std::function<void()>& fn) {
  bool done = false;
  services.post([&] {
    fn();
    done = true;
  });
  waitFor([&] { return done; }, kLimitMs);
}

HWND openBoxOf(DWORD thread) {
  HWND found = nullptr;
  EnumThreadWindows(
      thread,
      [](HWND hwnd, LPARAM param) -> BOOL {
        wchar_t cls[16] = {};
        GetClassNameW(hwnd, cls, 16);
        if (std::wstring(cls) == L"#32770" && IsWindowVisible(hwnd)) {
          *reinterpret_cast<HWND*>(param) = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Both kinds: 1 ms goes to the ticker thread, 20 ms to SetTimer.
const struct {
  const char* name;
  long long intervalMs;
} kKinds[] = {{"fine timer (1 ms)", 1}, {"system timer (20 ms)", 20}};

void testTicksAndStop(WinServices& services) {
  for (const auto& kind : kKinds) {
    const std::string name = kind.name;
    int ticks = 0;
    bool offThread = false;
    const DWORD ui = GetCurrentThreadId();
    auto timer = services.createTimer(1, milliseconds(kind.intervalMs), [&] {
      ++ticks;
      if (GetCurrentThreadId() != ui) offThread = true;
    });
    check(!timer->running() && (waitFor([] { return false; }, 100), ticks == 0),
          name + ": created stopped, no tick");
    timer->start();
    check(waitFor([&] { return ticks >= 3; }, kLimitMs) && !offThread,
          name + ": ticks when started, on the UI thread");

    // A tick that came due while the UI thread was busy is dropped by stop().
    runAsEvent(services, [&] {
      Sleep(static_cast<DWORD>(kind.intervalMs * 5 + 50));
      ticks = 0;
      timer->stop();
    });
    waitFor([] { return false; }, 300);
    check(ticks == 0, name + ": stop drops the tick that was due", numbered("ticks ", ticks));

    // Ticks come only when the loop is free: never inside another handler,
    // and a handler that blocks is not run again meanwhile.
    int depth = 0;
    bool nested = false;
    ticks = 0;
    auto busy = services.createTimer(2, milliseconds(kind.intervalMs), [&] {
      if (++depth > 1) nested = true;
      ++ticks;
      Sleep(static_cast<DWORD>(kind.intervalMs * 3));
      --depth;
    });
    busy->start();
    waitFor([&] { return ticks >= 5; }, kLimitMs);
    busy->stop();
    check(ticks >= 5 && !nested, name + ": ticks never nest in a busy handler");
  }
}

void testStartOnRunning(WinServices& services) {
  for (const auto& kind : kKinds) {
    const std::string name = kind.name;
    // A timer that is started again on every tick of a faster one must
    // still tick: start() on a running timer keeps its interval.
    int slowTicks = 0;
    int fastTicks = 0;
    auto slow =
        services.createTimer(1, milliseconds(kind.intervalMs * 4), [&slowTicks] { ++slowTicks; });
    auto fast = services.createTimer(2, milliseconds(kind.intervalMs), [&] {
      ++fastTicks;
      slow->start();
    });
    slow->start();
    fast->start();
    check(waitFor([&] { return slowTicks >= 3; }, kLimitMs),
          name + ": start() on a running timer does not restart it",
          numbered("fast ticks ", fastTicks));
    fast->stop();
    slow->stop();
  }
}

void testNestedLoop(WinServices& services) {
  int fine = 0;
  int coarse = 0;
  int posted = 0;
  bool closedAfterTicks = false;
  auto fineTimer = services.createTimer(2, milliseconds(1), [&fine] { ++fine; });
  auto coarseTimer = services.createTimer(1, milliseconds(20), [&] {
    ++coarse;
    // The operator closes the box once the other events have flowed.
    if (fine >= 20 && coarse >= 5 && posted == 1) {
      if (const HWND box = openBoxOf(GetCurrentThreadId())) {
        closedAfterTicks = true;
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
      }
    }
  });
  // Should the loop deliver nothing, the box would stay open for good: a
  // watchdog closes it after the limit, and the check fails.
  struct Watch {
    DWORD thread;
    HANDLE done;
  } watch{GetCurrentThreadId(), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  const HANDLE watchdog = CreateThread(
      nullptr, 0,
      [](void* param) -> DWORD {
        auto* w = static_cast<Watch*>(param);
        if (WaitForSingleObject(w->done, kLimitMs) == WAIT_TIMEOUT) {
          if (const HWND box = openBoxOf(w->thread)) {
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
          }
        }
        return 0;
      },
      &watch, 0, nullptr);
  bool returned = false;
  runAsEvent(services, [&] {
    fineTimer->start();
    coarseTimer->start();
    services.post([&posted] { ++posted; });
    services.messageBox("nested loop");
    returned = true;
  });
  fineTimer->stop();
  coarseTimer->stop();
  SetEvent(watch.done);
  WaitForSingleObject(watchdog, INFINITE);
  CloseHandle(watchdog);
  CloseHandle(watch.done);
  check(returned && closedAfterTicks,
        "a message box's loop delivers both kinds of tick and posted callbacks");
}

void testSleep(WinServices& services) {
  bool ran = false;
  int ticks = 0;
  auto timer = services.createTimer(2, milliseconds(1), [&ticks] { ++ticks; });
  bool quiet = false;
  runAsEvent(services, [&] {
    timer->start();
    services.post([&ran] { ran = true; });
    services.sleep(milliseconds(100));
    quiet = !ran && ticks == 0;
  });
  const bool followed = waitFor([&] { return ran && ticks > 0; }, kLimitMs);
  timer->stop();
  check(quiet && followed, "sleep blocks: no callback and no tick meanwhile; they follow");
}

// The single-instance guard, with "another copy" holding this program's own
// semaphore: the start waits 50 ms for it before refusing (a lower bound, a
// little under 50 for the coarser clocks), and a refused copy gives back
// nothing. Once free, the guard is taken.
void testGuardWaits() {
  wchar_t buffer[InstanceGuard::kPathCapacity] = {};
  const DWORD length = GetModuleFileNameW(nullptr, buffer, InstanceGuard::kPathCapacity - 1);
  const std::wstring name = InstanceGuard::guardName(buffer, length);
  HANDLE held = CreateSemaphoreW(nullptr, 0, 1, name.c_str());
  LARGE_INTEGER frequency{};
  LARGE_INTEGER before{};
  LARGE_INTEGER after{};
  QueryPerformanceFrequency(&frequency);
  bool refused = false;
  QueryPerformanceCounter(&before);
  {
    const std::optional<InstanceGuard> guard = InstanceGuard::acquire(executablePath());
    QueryPerformanceCounter(&after);
    refused = !guard;
  }
  const long long waitedMs = (after.QuadPart - before.QuadPart) * 1000 / frequency.QuadPart;
  check(held != nullptr && refused && waitedMs >= 45, "a held guard is refused after its wait",
        numbered("waited ms: ", waitedMs));
  check(WaitForSingleObject(held, 0) == WAIT_TIMEOUT, "a refused copy gives nothing back");
  ReleaseSemaphore(held, 1, nullptr);
  {
    const std::optional<InstanceGuard> guard = InstanceGuard::acquire(executablePath());
    check(guard.has_value(), "a free guard is taken");
  }
  CloseHandle(held);
}

}  // namespace

int wmain() {
  WinServices services;
  std::printf("high-resolution waits: %s\n", services.highResolution() ? "yes" : "no");
  testTicksAndStop(services);
  testStartOnRunning(services);
  testNestedLoop(services);
  testSleep(services);
  testGuardWaits();
  return summary();
}
