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
#include <vector>

#include "platform/windows/companion.h"
#include "platform/windows/instance_guard.h"
#include "platform/windows/open_box.h"
#include "platform/windows/wide.h"
#include "platform/windows/win_services.h"
#include "tests/windows/check.h"
#include "texts/texts.h"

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
      [](void* param) WINAPI -> DWORD {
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

// How the tool's loop under test waits for its fine ticks, put before the
// names of its checks.
std::string loopWay;

// The tool's own loop: messages from WinServices::getMessage, which also
// runs the fine ticks that come due. `condition` is looked at every 20 ms,
// from a system timer; the loop ends when it holds or after `limitMs` (a
// message box left open ends with it).
bool runToolLoop(WinServices& services, const std::function<bool()>& condition, DWORD limitMs) {
  const ULONGLONG end = GetTickCount64() + limitMs;
  bool held = false;
  bool quit = false;
  auto watch = services.createTimer(9, milliseconds(20), [&] {
    if (quit) return;
    held = condition();
    if (held || GetTickCount64() > end) {
      quit = true;
      PostQuitMessage(0);
    }
  });
  watch->start();
  MSG msg{};
  while (services.getMessage(msg)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  watch->stop();
  return held;
}

bool runToolLoopFor(WinServices& services, DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  return runToolLoop(
      services, [end] { return GetTickCount64() > end; }, ms + kLimitMs);
}

LONGLONG counter() {
  LARGE_INTEGER value;
  QueryPerformanceCounter(&value);
  return value.QuadPart;
}

// A 1 ms timer's ticks, each from its start to its end. Every tick is due an
// interval after the end of the one before; a tick delivered twice (posted by
// the ticker and run by the loop) would start right after the end of the
// first.
struct TickLog {
  std::vector<LONGLONG> starts;
  std::vector<LONGLONG> ends;
  bool offThread = false;
  DWORD ui = GetCurrentThreadId();

  std::function<void()> record(const std::function<void()>& inside = {}) {
    return [this, inside] {
      if (GetCurrentThreadId() != ui) offThread = true;
      starts.push_back(counter());
      if (inside) inside();
      ends.push_back(counter());
    };
  }
  [[nodiscard]] int count() const { return static_cast<int>(starts.size()); }
  // The shortest time from the end of one tick to the start of the next, in
  // microseconds (-1: fewer than two ticks).
  [[nodiscard]] long long shortestGapUs() const {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    long long shortest = -1;
    for (std::size_t i = 1; i < starts.size(); ++i) {
      const long long gap = (starts[i] - ends[i - 1]) * 1'000'000 / frequency.QuadPart;
      if (shortest < 0 || gap < shortest) shortest = gap;
    }
    return shortest;
  }
  // Each tick at least half an interval after the last one's end.
  [[nodiscard]] bool oncePerDue() const { return !offThread && shortestGapUs() >= 500; }
};

// The tool's loop runs the fine ticks itself; a handler that holds the UI
// thread past the grace (here every other tick of a 20 ms timer sleeps
// 80 ms) makes the ticker post them meanwhile. Either way each due time gives
// one tick.
void testToolLoopTicks(WinServices& services) {
  const struct {
    const char* name;
    DWORD holdMs;
  } cases[] = {{"the tool's loop runs fine ticks", 0},
               {"the tool's loop and the ticker hand fine ticks over", 80}};
  for (const auto& c : cases) {
    TickLog log;
    int calls = 0;
    int held = 0;
    auto timer = services.createTimer(2, milliseconds(1), log.record());
    auto holder = services.createTimer(1, milliseconds(20), [&] {
      if (c.holdMs == 0 || ++calls % 2 != 0) return;
      ++held;
      Sleep(c.holdMs);
    });
    timer->start();
    holder->start();
    const bool ran = runToolLoop(
        services, [&] { return log.count() >= 300 && (c.holdMs == 0 || held >= 5); }, kLimitMs);
    timer->stop();
    holder->stop();
    check(ran && log.oncePerDue(), loopWay + c.name + ": one tick per due time",
          numbered("ticks ", log.count()) + numbered(", shortest gap us ", log.shortestGapUs()));
  }
}

// A tick that came due while a handler held the UI thread is dropped by
// stop(): below the grace the loop has not run it yet, beyond it the ticker
// has posted it. And a tick that stops another timer due at the same wake-up
// of the loop keeps that one from running.
void testToolLoopStop(WinServices& services) {
  const struct {
    const char* name;
    DWORD holdMs;
  } cases[] = {{"the tool's loop: stop drops the tick due (held 5 ms)", 5},
               {"the tool's loop: stop drops the tick the ticker posted (held 200 ms)", 200}};
  for (const auto& c : cases) {
    int ticks = 0;
    auto timer = services.createTimer(2, milliseconds(1), [&ticks] { ++ticks; });
    bool stopped = false;
    services.post([&] {
      timer->start();
      Sleep(c.holdMs);
      ticks = 0;
      timer->stop();
      stopped = true;
    });
    const bool ran = runToolLoopFor(services, c.holdMs + 300);
    check(ran && stopped && ticks == 0, loopWay + c.name, numbered("ticks ", ticks));
  }

  int first = 0;
  int second = 0;
  std::unique_ptr<Timer> a;
  std::unique_ptr<Timer> b;
  a = services.createTimer(1, milliseconds(1), [&] {
    ++first;
    a->stop();
    b->stop();
  });
  b = services.createTimer(2, milliseconds(1), [&second] { ++second; });
  services.post([&] {
    a->start();
    b->start();
    Sleep(5);
  });
  const bool ran = runToolLoopFor(services, 300);
  check(ran && first == 1 && second == 0,
        loopWay +
            "the tool's loop: a tick that stops a timer due with it keeps that one from "
            "ticking",
        numbered("first ", first) + numbered(", second ", second));
}

// A tick opens a message box (as a block the instrument does not acknowledge
// does): behind it another fine timer goes on ticking, once per due time,
// until the box is closed, and in the tool's loop after it. The services'
// own box hands the ticks to the ticker at once; a box they do not know of
// (an error box) after the grace.
void testToolLoopBox(WinServices& services) {
  const struct {
    const char* name;
    bool own;
  } cases[] = {{"the services' box", true}, {"a box opened past the services", false}};
  for (const auto& c : cases) {
    TickLog log;
    bool open = false;
    bool closedByTicks = false;
    int atOpen = -1;
    int atClose = -1;
    std::unique_ptr<Timer> opener;
    opener = services.createTimer(1, milliseconds(1), [&] {
      opener->stop();
      open = true;
      atOpen = log.count();
      if (c.own) {
        services.messageBox("ticks behind the box");
      } else {
        MessageBoxW(nullptr, L"ticks behind the box", L"", MB_OK);
      }
      open = false;
      atClose = log.count();
    });
    auto ticking = services.createTimer(2, milliseconds(1), log.record());
    auto closer = services.createTimer(3, milliseconds(20), [&] {
      if (!open || log.count() < atOpen + 100) return;
      if (const HWND box = openBoxOf(GetCurrentThreadId())) {
        closedByTicks = true;
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
      }
    });
    ticking->start();
    closer->start();
    opener->start();
    const bool ran = runToolLoop(
        services, [&] { return atClose >= 0 && log.count() >= atClose + 100; }, kLimitMs);
    ticking->stop();
    closer->stop();
    check(ran && closedByTicks && log.oncePerDue(),
          loopWay + c.name +
              " opened from a tick: fine ticks go on behind it, then in the "
              "tool's loop, once per due time",
          numbered("ticks ", log.count()) + numbered(", at open ", atOpen) +
              numbered(", at close ", atClose) +
              numbered(", shortest gap us ", log.shortestGapUs()));
  }
}

// A window that notes the fine tick at which each message of interest first
// came once it is watching (the window system may paint it on its own
// before, as it is shown, or after).
struct Witness {
  static constexpr wchar_t kClass[] = L"hidflash.services-test.witness";
  HWND hwnd = nullptr;
  const int* ticks = nullptr;
  int closeAt = -1;
  int sentAt = -1;
  int paintAt = -1;
  static constexpr UINT kSent = WM_APP + 7;
  // What another thread does to the window: post WM_CLOSE or send kSent.
  UINT fromOtherThread = WM_CLOSE;
  bool watching = false;

  void note(int& at) const {
    if (watching && at < 0) at = *ticks;
  }

  explicit Witness(const int* tickCount) : ticks(tickCount) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &Witness::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    RegisterClassExW(&wc);
    // Visible, so that an invalidated part makes a WM_PAINT.
    hwnd = CreateWindowExW(0, kClass, L"", WS_POPUP | WS_VISIBLE, 0, 0, 40, 40, nullptr, nullptr,
                           wc.hInstance, this);
  }
  ~Witness() { DestroyWindow(hwnd); }
  Witness(const Witness&) = delete;
  Witness& operator=(const Witness&) = delete;

  static DWORD WINAPI otherThread(void* param) {
    const auto* self = static_cast<const Witness*>(param);
    // The sender waits for the reply, which the loop gives.
    if (self->fromOtherThread == kSent) {
      SendMessageW(self->hwnd, kSent, 0, 0);
    } else {
      PostMessageW(self->hwnd, WM_CLOSE, 0, 0);
    }
    return 0;
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Witness*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
      case WM_CLOSE:
        // Noted only: the window stays for the next case.
        self->note(self->closeAt);
        return 0;
      case kSent:
        self->note(self->sentAt);
        return 0;
      case WM_PAINT: {
        PAINTSTRUCT paint;
        BeginPaint(hwnd, &paint);
        EndPaint(hwnd, &paint);
        self->note(self->paintAt);
        return 0;
      }
      default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
  }
};

// What comes into the queue while a fine tick runs (a close posted by
// another thread, a message sent by another thread, a part of a window to
// paint), and is already in the queue and seen (GetQueueStatus) when the
// tick ends, is handled before the next tick: the loop's wait for that tick
// ends for it at once. The timer's 5 ms leave the wait time to end by itself
// first, which would handle it a tick late.
void testToolLoopHandlesWhatCameDuringATick(WinServices& services) {
  const struct {
    const char* name;
    UINT queued;  // what GetQueueStatus shows once it has come
    int Witness::*at;
  } cases[] = {{"a close posted by another thread", QS_POSTMESSAGE, &Witness::closeAt},
               {"a message sent by another thread", QS_SENDMESSAGE, &Witness::sentAt},
               {"a part of a window to paint", QS_PAINT, &Witness::paintAt}};
  for (const auto& c : cases) {
    int ticks = 0;
    Witness witness(&ticks);
    constexpr int kAtTick = 5;
    bool queued = false;
    HANDLE other = nullptr;
    auto timer = services.createTimer(2, milliseconds(5), [&] {
      if (++ticks != kAtTick) return;
      witness.watching = true;
      if (c.queued == QS_PAINT) {
        InvalidateRect(witness.hwnd, nullptr, FALSE);
      } else {
        other = CreateThread(nullptr, 0, &Witness::otherThread, &witness, 0, nullptr);
      }
      // Until it is in the queue; asking marks it seen.
      const ULONGLONG end = GetTickCount64() + kLimitMs;
      while (!(queued = (HIWORD(GetQueueStatus(QS_ALLINPUT)) & c.queued) != 0) &&
             GetTickCount64() < end) {
        SwitchToThread();
      }
    });
    if (c.queued == QS_SENDMESSAGE) witness.fromOtherThread = Witness::kSent;
    timer->start();
    const bool ran = runToolLoop(
        services, [&] { return witness.*c.at >= 0 && ticks >= kAtTick + 2; }, kLimitMs);
    timer->stop();
    if (other != nullptr) {
      WaitForSingleObject(other, kLimitMs);
      CloseHandle(other);
    }
    check(ran && queued && witness.*c.at == kAtTick,
          loopWay + c.name + " during a tick is handled before the next tick",
          numbered("handled at tick ", witness.*c.at) + numbered(", came at tick ", kAtTick));
  }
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

// A copy of this program, started to wait until it is ended.
struct Waiter {
  std::wstring exe;
  PROCESS_INFORMATION info{};
  bool started = false;

  Waiter(const std::wstring& self, std::wstring path) : exe(std::move(path)) {
    if (!CopyFileW(self.c_str(), exe.c_str(), FALSE)) return;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    std::wstring commandLine = L"\"" + exe + L"\" --wait";
    started = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &info) != FALSE;
    if (started) CloseHandle(info.hThread);
  }
  ~Waiter() {
    if (started) {
      TerminateProcess(info.hProcess, 99);
      WaitForSingleObject(info.hProcess, kLimitMs);
      CloseHandle(info.hProcess);
    }
    DeleteFileW(exe.c_str());
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  [[nodiscard]] bool running() const {
    return started && WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT;
  }
};

// The companion program is found by its name in a snapshot and ended through
// a handle opened afterwards. When its identifier has been reused in between
// (played here by handing over a handle to another program), the other
// program must live; through a true handle the companion ends.
void testCompanionKillChecksTheImage(const std::wstring& self) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"hidflash-services-test";
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring image = widen(texts::kCompanionImage);
  {
    Waiter companion(self, folder + L"\\" + image);
    Waiter other(self, folder + L"\\other-program.exe");
    check(companion.running() && other.running(), "the companion and another program run");
    constexpr DWORD kAccess = PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE;
    int opened = 0;
    terminateProcessesNamed(image, [&](DWORD processId) -> HANDLE {
      if (processId != companion.info.dwProcessId) return nullptr;
      ++opened;
      return OpenProcess(kAccess, FALSE, other.info.dwProcessId);
    });
    check(opened == 1, "the companion's identifier is opened once", std::to_string(opened));
    terminateProcessesNamed(image, [&](DWORD processId) -> HANDLE {
      return processId == companion.info.dwProcessId ? OpenProcess(kAccess, FALSE, processId)
                                                     : nullptr;
    });
    check(WaitForSingleObject(companion.info.hProcess, kLimitMs) == WAIT_OBJECT_0,
          "through its own handle the companion is ended");
    check(other.running(), "a reused identifier does not end the program that now has it");
  }
  RemoveDirectoryW(folder.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Started as a stand-in for another program: wait until ended.
  if (argc == 2 && std::wstring(argv[1]) == L"--wait") {
    Sleep(INFINITE);
    return 0;
  }
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  WinServices services;
  std::printf("high-resolution waits: %s\n", services.highResolution() ? "yes" : "no");
  testTicksAndStop(services);
  testStartOnRunning(services);
  testNestedLoop(services);
  testSleep(services);
  std::printf("the tool's loop waits here %s\n",
              services.loopWaitsByTimeout() ? "by the wait's timeout" : "on its waitable timer");
  // Both ways of the loop, whichever this system takes.
  const struct {
    WinServices::LoopWait wait;
    const char* name;
  } ways[] = {{WinServices::LoopWait::kTimer, "on its timer: "},
              {WinServices::LoopWait::kTimeout, "by the wait's timeout: "}};
  for (const auto& way : ways) {
    WinServices loop(way.wait);
    loopWay = way.name;
    testToolLoopTicks(loop);
    testToolLoopStop(loop);
    testToolLoopBox(loop);
    testToolLoopHandlesWhatCameDuringATick(loop);
  }
  loopWay.clear();
  testGuardWaits();
  testCompanionKillChecksTheImage(self);
  return summary();
}
