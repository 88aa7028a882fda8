// The kernel rig's operator for the Windows build: starts the real
// hidflash.exe under Wine, watches its window from outside as the Linux
// operator does from inside, presses the update button and closes the window
// at the end, so that the rig runs the product's own executable over Wine's
// HID stack.
//
//   hidflash-win-operator.exe <path of hidflash.exe> <presses> <limit in s>
//                             [<first press limit in s, default 180>]
//   hidflash-win-operator.exe --desktop
//
// --desktop opens one window, prints "desktop" when that worked and then
// holds the window until it is ended (exit 1 when it did not work). Wine
// starts its desktop process for the first program that needs a window and
// waits only a short time for it, which a loaded emulated machine can exceed: that
// program then has no windows at all, while the desktop comes up for the next
// one, and stays up while some program uses it.
//
// Writes one line per change to its standard output (UTF-8),
// "<ms since start> <what> <text>":
//   label <text>   the status line (Label1) shows a new text
//   log <text>     a line was added to the log (LB)
//   b1 on|off      the update button was enabled or disabled
//   box <text>     a message box was shown (the operator presses OK)
//   press          the operator pressed the update button
//   close          the operator closed the window
//   exit <code>    hidflash.exe ended, with its exit code
//   clock <ms>     first line: the performance counter at the start in ms,
//                  which Wine takes from the host's CLOCK_MONOTONIC, so that
//                  the rig can set the lines against the instrument's faults
//   limit          the time limit passed, or the button was never enabled
//                  within the first press limit; hidflash.exe was ended
//   tool <pid>     after "limit": the process identifier of hidflash.exe
//   window <text>  after "limit": each top-level window then on the desktop
//                  ("<pid> <class> visible|hidden <caption>"), to tell a
//                  window that never came from one that could not be read
// It presses the update button each time it is enabled and the status line
// written (at two looks in a row), <presses> times in all. Once the last
// press has run its course (the button disabled and enabled again) it waits a
// second and closes the window. Exits 0 when hidflash.exe ended by itself, 2
// at the time limit.
// clang-format off
#include <windows.h>
// clang-format on

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/window_ids.h"
#include "tests/windows/other_process.h"

namespace {

using namespace hidflash::win;
using namespace hidflash::wintest;

LONGLONG startMs = 0;

LONGLONG nowMs() { return static_cast<LONGLONG>(GetTickCount64()); }

void line(const char* what, const std::wstring& text = {}, bool withText = false) {
  std::string out = std::to_string(nowMs() - startMs) + " " + what;
  if (withText) {
    out += ' ';
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
    out += utf8;
  }
  out += '\n';
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written,
            nullptr);
}

LRESULT sendTimeout(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(hwnd, message, wparam, lparam, SMTO_BLOCK, 5000, &result)) return -1;
  return static_cast<LRESULT>(result);
}

// The log's line at `index`; nothing when the tool did not answer in time
// (its UI thread busy on a loaded machine), so that a line not read is never
// taken for an empty one: it is read again at the next look.
std::optional<std::wstring> logLine(HWND log, std::size_t index) {
  const auto at = static_cast<WPARAM>(index);
  const LRESULT length = sendTimeout(log, LB_GETTEXTLEN, at, 0);
  if (length < 0) return std::nullopt;
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  if (length > 0 &&
      sendTimeout(log, LB_GETTEXT, at, reinterpret_cast<LPARAM>(text.data())) != length) {
    return std::nullopt;
  }
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// Every top-level window on the desktop, one "window" line each.
void listWindows() {
  EnumWindows(
      [](HWND hwnd, LPARAM) CALLBACK -> BOOL {
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        wchar_t cls[64] = {};
        GetClassNameW(hwnd, cls, 64);
        line("window",
             std::to_wstring(owner) + L" " + cls +
                 (IsWindowVisible(hwnd) ? L" visible " : L" hidden ") + textOf(hwnd),
             true);
        return TRUE;
      },
      0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wstring(argv[1]) == L"--desktop") {
    const HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10,
                                       nullptr, nullptr, nullptr, nullptr);
    if (probe == nullptr) return 1;
    line("desktop");
    Sleep(INFINITE);
    return 0;
  }
  if (argc != 4 && argc != 5) {
    line("usage",
         L"hidflash-win-operator.exe <hidflash.exe> <presses> <limit in s> [<first press limit in "
         L"s>]",
         true);
    return 64;
  }
  startMs = nowMs();
  LARGE_INTEGER counter{};
  LARGE_INTEGER frequency{};
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  line("clock", std::to_wstring(counter.QuadPart / (frequency.QuadPart / 1000)), true);
  const std::wstring path = argv[1];
  int presses = _wtoi(argv[2]);
  const LONGLONG limitMs = static_cast<LONGLONG>(_wtoi(argv[3])) * 1000;
  const LONGLONG firstPressLimitMs = static_cast<LONGLONG>(argc == 5 ? _wtoi(argv[4]) : 180) * 1000;

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  std::wstring commandLine = L"\"" + path + L"\"";
  if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    line("error", L"cannot start " + path + L": error " + std::to_wstring(GetLastError()), true);
    return 1;
  }
  CloseHandle(process.hThread);

  std::wstring label;
  bool labelSeen = false;
  std::vector<std::wstring> logLines;
  bool b1On = false;
  bool readyBefore = false;
  // A press is posted; it has run its course once the button went off and on.
  bool pressed = false;
  bool everPressed = false;
  bool wentOff = false;
  LONGLONG closeAt = 0;
  bool closed = false;
  for (;;) {
    if (WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0) break;
    // A window that never offers the button has failed: no need to wait
    // out the whole limit.
    const bool stuck = presses > 0 && !everPressed && nowMs() - startMs > firstPressLimitMs;
    if (stuck || nowMs() - startMs > limitMs) {
      line("limit");
      line("tool", std::to_wstring(process.dwProcessId), true);
      listWindows();
      TerminateProcess(process.hProcess, 99);
      WaitForSingleObject(process.hProcess, 5000);
      return 2;
    }
    if (const HWND box = findWindow(process.dwProcessId, L"#32770")) {
      line("box", textOf(GetDlgItem(box, 0xFFFF)), true);
      PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                   reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
      // The box goes away once its loop has run: not seen twice.
      for (int i = 0; i < 100 && IsWindow(box) && IsWindowVisible(box); ++i) Sleep(10);
    }
    const HWND main = findWindow(process.dwProcessId, kMainWindowClass);
    if (main == nullptr || closed) continue;

    // The status line, when the tool answers in time (else read at the next look).
    wchar_t now[512] = {};
    const bool labelRead = sendTimeout(GetDlgItem(main, kIdLabel1), WM_GETTEXT, 512,
                                       reinterpret_cast<LPARAM>(now)) >= 0;
    if (labelRead && (!labelSeen || now != label)) {
      labelSeen = true;
      label = now;
      line("label", label, true);
    }
    // A poll clears the status line as it starts and writes it as it ends;
    // the window answers these looks while its transfers run, so an empty
    // line means a poll is still under way.
    const bool labelShown = labelRead && !label.empty();
    const HWND log = GetDlgItem(main, kIdLB);
    const LRESULT count = sendTimeout(log, LB_GETCOUNT, 0, 0);
    // An update starts by clearing the log: fewer lines than seen, or another
    // text where the last seen line was, and the lines are read afresh.
    // A line the tool did not answer for leaves the reading to the next look.
    bool cleared = count >= 0 && static_cast<std::size_t>(count) < logLines.size();
    if (count >= 0 && !cleared && !logLines.empty()) {
      const std::optional<std::wstring> last = logLine(log, logLines.size() - 1);
      cleared = last.has_value() && *last != logLines.back();
    }
    if (cleared) logLines.clear();
    while (count > 0 && logLines.size() < static_cast<std::size_t>(count)) {
      const std::optional<std::wstring> next = logLine(log, logLines.size());
      if (!next) break;
      logLines.push_back(*next);
      line("log", logLines.back(), true);
    }
    const HWND b1 = GetDlgItem(main, kIdB1);
    const bool on = IsWindowEnabled(b1) != FALSE;
    if (on != b1On) {
      b1On = on;
      line("b1", on ? L"on" : L"off", true);
      if (!on && pressed) wentOff = true;
      if (on && pressed && wentOff) {
        pressed = wentOff = false;
        if (presses == 0) closeAt = nowMs() + 1000;
      }
    }
    // Pressed only once the button was on and the status line written at
    // this look and the one before: a poll enables the button as soon as it
    // has read the instrument's ID, then reads on and writes the status line
    // at its end. A press before that end would wait for it and start the
    // update the moment the line is written, so that the line the poll gave
    // (the request to reload the firmware after a replug) is never seen.
    const bool ready = on && labelShown;
    const bool settled = ready && readyBefore;
    readyBefore = ready;
    if (settled && presses > 0 && !pressed) {
      --presses;
      pressed = everPressed = true;
      line("press");
      // Posted, so the watch goes on while the click's handler waits in a box.
      PostMessageW(main, WM_COMMAND, MAKEWPARAM(kIdB1, BN_CLICKED), reinterpret_cast<LPARAM>(b1));
    }
    if (closeAt != 0 && nowMs() >= closeAt) {
      line("close");
      PostMessageW(main, WM_CLOSE, 0, 0);
      closed = true;
    }
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  line("exit", std::to_wstring(code), true);
  CloseHandle(process.hProcess);
  return 0;
}
