// hidflash-demo.exe: the same window and timers with a simulated instrument
// in place of the HID layer. Its options are those of the Linux demo,
// hidflash-demo, where the two have the same thing to do.
//
//   hidflash-demo.exe                 the window; the operator drives it, and
//                                     plays the instrument with keys, at any
//                                     time, a box open or an update running:
//                                     F5 unplug / plug it back, F6 an input
//                                     report from it, F7 plug / unplug another
//                                     HID device (a mouse)
//   hidflash-demo.exe --auto          presses the update button as soon as it
//                                     is enabled, runs the whole update and
//                                     exits 0 only when the log ends with the
//                                     success line and the instrument holds
//                                     the image; prints PRESS_MS, the time
//                                     from the process's creation to the first
//                                     press, and UPDATE_MS, from the press to
//                                     the instrument's valid mark (the success
//                                     line follows its reply), on standard
//                                     error
//   ... --log F                       writes the operator log to F (UTF-8)
//                                     when the automatic run ends
//   ... --write-error-box             the instrument garbles the echo of the
//                                     update's not-valid mark four times, so
//                                     the "write error" box opens at the first
//                                     press and the update stops with no block
//                                     written. With --auto the box is closed
//                                     after a while, the poll writes the mark
//                                     again, and a second press of the button
//                                     runs the update
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tool.h"
#include "platform/windows/app_shell.h"
#include "platform/windows/main_window.h"
#include "platform/windows/open_box.h"
#include "platform/windows/power_request.h"
#include "platform/windows/system_library.h"
#include "platform/windows/taskbar_progress.h"
#include "platform/windows/wide.h"
#include "platform/windows/win_services.h"
#include "platform/windows/window_ids.h"
#include "protocol/commands.h"
#include "sim/instrument.h"
#include "sim/sim_hid.h"
#include "texts/texts.h"
#include "update/firmware_image.h"

namespace {

using namespace hidflash;
using namespace hidflash::win;

struct Options {
  bool automatic = false;
  bool writeErrorBox = false;
  std::wstring logPath;
};

std::optional<Options> parseOptions() {
  Options options;
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; i < count; ++i) {
    const std::wstring arg = args[i];
    if (arg == L"--auto") {
      options.automatic = true;
    } else if (arg == L"--write-error-box") {
      options.writeErrorBox = true;
    } else if (arg == L"--log" && i + 1 < count) {
      options.logPath = args[++i];
    } else {
      LocalFree(args);
      return std::nullopt;
    }
  }
  LocalFree(args);
  return options;
}

sim::Micros steadyNow() {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return sim::Micros(now.QuadPart / frequency * 1'000'000 +
                     now.QuadPart % frequency * 1'000'000 / frequency);
}

// Milliseconds since this process was created, on the system clock.
long long sinceProcessStart() {
  FILETIME created{};
  FILETIME unused{};
  FILETIME now{};
  GetProcessTimes(GetCurrentProcess(), &created, &unused, &unused, &unused);
  GetSystemTimeAsFileTime(&now);
  const auto value = [](const FILETIME& time) {
    return static_cast<long long>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                                  time.dwLowDateTime);
  };
  return (value(now) - value(created)) / 10'000;
}

std::wstring windowText(HWND hwnd) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

// The operator of the automatic run. It looks at the window every 50 ms
// through one of the tool's own kind of timers, so it also acts while a box
// holds the UI thread in the box's loop.
class AutoOperator {
 public:
  AutoOperator(Services& services, const Options& options, TMForm& window, const Tool& tool,
               const sim::Instrument& instrument)
      : options_(options), window_(window), tool_(tool), instrument_(instrument) {
    check_ = services.createTimer(0, std::chrono::milliseconds(50), [this] { step(); });
    check_->start();
    deadline_ = GetTickCount64() + kLimitMs;
  }

  [[nodiscard]] int exitCode() const { return passed_ ? 0 : 1; }

  // Called before each transfer to the instrument. The update's end is the
  // first transfer that finds the valid mark back after the press took it
  // away: the reply to the mark, just before the success line. The 50 ms
  // look would see that line up to 50 ms late.
  void transferSeen() {
    if (presses_ == 0 || markedAt_) return;
    if (instrument_.cell(ValidFlagCell) != kValidFlagValid) {
      markRemoved_ = true;
    } else if (markRemoved_) {
      markedAt_ = steadyNow();
    }
  }

 private:
  static constexpr ULONGLONG kLimitMs = 180'000;
  // 40 looks at 50 ms: the box stays open for about two seconds.
  static constexpr int kBoxChecks = 40;

  [[nodiscard]] bool logEndsWithSuccess() const {
    const std::vector<std::string> lines = window_.logLines();
    return !lines.empty() && lines.back() == texts::kUpdateDone;
  }

  void step() {
    if (finished_) return;
    if (GetTickCount64() > deadline_) {
      finish("no success within the time limit");
      return;
    }
    if (const HWND box = openBoxOf(GetCurrentThreadId())) {
      // The box's text is its static control 0xFFFF.
      boxText_ = narrow(windowText(GetDlgItem(box, 0xFFFF)));
      // The box stays open a while: the timers keep running behind it, and
      // no block may be written while the mark is not acknowledged.
      if (++boxChecks_ >= kBoxChecks) {
        if (instrument_.blocksWritten() != 0) blockedBehindBox_ = false;
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
      }
      return;
    }
    // One press in a plain run; in the box run a second one once the poll
    // has enabled the button again after the stopped update.
    const int pressesWanted = options_.writeErrorBox && boxChecks_ >= kBoxChecks ? 2 : 1;
    if (presses_ < pressesWanted) {
      const HWND b1 = window_.control(kIdB1);
      if (IsWindowEnabled(b1)) {
        if (++presses_ == 1) std::fprintf(stderr, "PRESS_MS %lld\n", sinceProcessStart());
        pressedAt_ = steadyNow();
        markRemoved_ = false;
        markedAt_.reset();
        PostMessageW(b1, BM_CLICK, 0, 0);
      }
      return;
    }
    if (tool_.timer(1).running() && logEndsWithSuccess()) {
      const sim::Micros end = markedAt_.value_or(steadyNow());
      std::fprintf(stderr, "UPDATE_MS %lld\n",
                   static_cast<long long>((end - pressedAt_).count() / 1000));
      finish(nullptr);
    }
  }

  void finish(const char* failure) {
    finished_ = true;
    std::vector<std::string> problems;
    if (failure != nullptr) problems.emplace_back(failure);
    if (!logEndsWithSuccess()) problems.emplace_back("the log does not end with success");
    if (!instrument_.areaMatchesImage()) problems.emplace_back("the area differs from the image");
    if (instrument_.invariantBreaches() != 0) problems.emplace_back("valid flag set too early");
    if (instrument_.cell(ValidFlagCell) != kValidFlagValid) problems.emplace_back("not valid");
    if (options_.writeErrorBox && boxText_ != texts::kWriteError) {
      problems.emplace_back("the write error box did not open");
    }
    if (!blockedBehindBox_) problems.emplace_back("blocks were written behind the write error box");
    passed_ = problems.empty();

    if (!options_.logPath.empty()) {
      std::ofstream out(options_.logPath.c_str(), std::ios::binary);
      for (const std::string& line : window_.logLines()) out << line << '\n';
      for (const std::string& problem : problems) out << "# demo: " << problem << '\n';
    }
    PostMessageW(window_.hwnd(), WM_CLOSE, 0, 0);
  }

  const Options& options_;
  TMForm& window_;
  const Tool& tool_;
  const sim::Instrument& instrument_;
  std::unique_ptr<Timer> check_;
  ULONGLONG deadline_ = 0;
  sim::Micros pressedAt_{};
  bool markRemoved_ = false;
  std::optional<sim::Micros> markedAt_;
  int presses_ = 0;
  int boxChecks_ = 0;
  bool finished_ = false;
  bool passed_ = false;
  bool blockedBehindBox_ = true;
  std::string boxText_;
};

// The keys that play the instrument, taken from every key press of this
// thread before any window sees it. The loop's own key hook would miss them
// whenever no control holds the focus: the update button is disabled while
// the update it started runs, and a disabled window loses the focus, so the
// system then sends the keys to the active window as system keys. A box's
// own loop would miss them too, and unplugging behind an open box is one of
// the things an operator does.
class InstrumentKeys {
 public:
  explicit InstrumentKeys(std::function<bool(WPARAM)> keys) {
    keys_ = std::move(keys);
    hook_ = SetWindowsHookExW(WH_KEYBOARD, &InstrumentKeys::proc, nullptr, GetCurrentThreadId());
  }
  ~InstrumentKeys() {
    if (hook_ != nullptr) UnhookWindowsHookEx(hook_);
    keys_ = nullptr;
  }
  InstrumentKeys(const InstrumentKeys&) = delete;
  InstrumentKeys& operator=(const InstrumentKeys&) = delete;

 private:
  static LRESULT CALLBACK proc(int code, WPARAM key, LPARAM flags) {
    // HC_ACTION: the key leaves the queue (not a look with PM_NOREMOVE).
    // Bit 31 clear: pressed; bit 30 clear: not a repeat of a held key.
    const bool press = (static_cast<unsigned long>(flags) & 0xC0000000UL) == 0;
    if (code == HC_ACTION && press && keys_ && keys_(key)) return 1;
    if (code == HC_ACTION && !press && (key == VK_F5 || key == VK_F6 || key == VK_F7)) return 1;
    return CallNextHookEx(nullptr, code, key, flags);
  }

  static inline std::function<bool(WPARAM)> keys_;
  HHOOK hook_ = nullptr;
};

}  // namespace

int WINAPI wWinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, PWSTR /*commandLine*/,
                    int /*show*/) {
  // First of all: no DLL is looked for beside the executable or in the
  // current directory.
  restrictDllSearch();
  const std::optional<Options> parsed = parseOptions();
  if (!parsed) {
    std::fputs("usage: hidflash-demo.exe [--auto] [--log FILE] [--write-error-box]\n", stderr);
    return 2;
  }
  const Options& options = *parsed;

  WinServices services;
  sim::SimHidController hid(
      [&services](std::function<void()> fn) { services.post(std::move(fn)); });

  sim::InstrumentConfig config;
  if (options.automatic) {
    // Status 0 for every command: no 10 ms wait per block, a short run.
    config.setAllStatus(sim::Status::Zero);
  }
  if (options.writeErrorBox) {
    // The mark's write answers status 0, so that each garbled echo is one
    // failed try: the update gives up after its fourth.
    config.replies[cmdWriteCell].status = sim::Status::Zero;
  }
  auto instrument = std::make_shared<sim::Instrument>(config, &steadyNow, nullptr);
  instrument->setRecording(false);
  instrument->setExpectedImage(FirmwareImage());
  instrument->setPath("sim:ЮФ-16");
  if (options.writeErrorBox) {
    instrument->addFault(
        sim::Fault{sim::FaultKind::WrongEcho, cmdWriteCell, /*at=*/1, /*count=*/4, 0});
  }
  hid.plug(instrument);
  const auto mouse =
      std::make_shared<sim::ForeignDevice>(HidAttributes{0x046D, 0xC077}, "sim:mouse");
  auto keys = [&hid, &instrument, &mouse](WPARAM key) {
    switch (key) {
      case VK_F5:
        hid.deviceOf(instrument) ? hid.unplug(instrument) : hid.plug(instrument);
        return true;
      case VK_F6:
        hid.inputReport(instrument);
        return true;
      case VK_F7:
        hid.deviceOf(mouse) ? hid.unplug(mouse) : hid.plug(mouse);
        return true;
      default:
        return false;
    }
  };
  const InstrumentKeys instrumentKeys(keys);

  ToolWindow window(services, hid);
  window.start([&hid] { hid.start(); });
  std::unique_ptr<AutoOperator> driver;
  if (options.automatic) {
    driver = std::make_unique<AutoOperator>(services, options, window.form(), window.tool(),
                                            *instrument);
    // The instrument's per-transfer hook, with a latency of 1 us that waits
    // for nothing.
    instrument->setLatency(sim::Micros(1),
                           [op = driver.get()](sim::Micros) { op->transferSeen(); });
  }
  const int exitCode = window.run();
  // The hook points at the operator, which is destroyed before the window:
  // whatever the window's end sends the instrument must not reach it.
  instrument->setLatency(sim::Micros(0), nullptr);
  return driver ? driver->exitCode() : exitCode;
}
