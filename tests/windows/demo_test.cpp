// Drives hidflash-demo.exe from outside as its operator does: presses the
// update button, plays the instrument with the keyboard, reads the log.
//
//   demo_test.exe <path of hidflash-demo.exe>
//
// * F5 unplugs the instrument in the middle of an update (the button that was
//   pressed is disabled then, so no control holds the keyboard focus), and
//   plugs it back in;
// * --write-error-box opens the "write error" box at the operator's own press.
// Prints one line per check and a closing "N passed, M failed"; exits 0 only
// when every check passed.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows/wide.h"
#include "platform/windows/window_ids.h"
#include "tests/windows/check.h"
#include "tests/windows/other_process.h"
#include "texts/texts.h"

namespace {

using namespace hidflash;
using namespace hidflash::win;
using namespace hidflash::wintest;

constexpr DWORD kStartLimitMs = 60'000;
constexpr DWORD kStepLimitMs = 60'000;

struct Demo {
  PROCESS_INFORMATION info{};
  bool started = false;
  HWND main = nullptr;

  Demo(const std::wstring& exe, const std::wstring& arguments) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    std::wstring commandLine = L"\"" + exe + L"\" " + arguments;
    started = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &info) != FALSE;
    if (!started) return;
    CloseHandle(info.hThread);
    waitFor([&] { return (main = findWindow(info.dwProcessId, kMainWindowClass)) != nullptr; },
            kStartLimitMs);
  }
  ~Demo() {
    if (!started) return;
    if (WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info.hProcess, 99);
    CloseHandle(info.hProcess);
  }
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;

  [[nodiscard]] HWND b1() const { return GetDlgItem(main, kIdB1); }

  // The operator log, line by line (LB_GETTEXT is carried across processes).
  [[nodiscard]] std::vector<std::string> log() const {
    const HWND list = GetDlgItem(main, kIdLB);
    std::vector<std::string> lines;
    DWORD_PTR count = 0;
    if (SendMessageTimeoutW(list, LB_GETCOUNT, 0, 0, SMTO_BLOCK, 5000, &count) == 0) return lines;
    for (WPARAM i = 0; i < count; ++i) {
      wchar_t buffer[512] = {};
      SendMessageTimeoutW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(buffer), SMTO_BLOCK, 5000,
                          nullptr);
      lines.push_back(narrow(buffer));
    }
    return lines;
  }
  [[nodiscard]] long countOf(std::string_view line) const {
    const std::vector<std::string> lines = log();
    return static_cast<long>(std::count(lines.begin(), lines.end(), line));
  }

  // Presses the update button as a click does: the button takes the focus.
  void pressB1() const {
    SetForegroundWindow(main);
    PostMessageW(b1(), BM_CLICK, 0, 0);
  }

  // Closes the window; the exit code, or -1 when the demo did not end.
  long close() const {
    PostMessageW(main, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(info.hProcess, 30'000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    return static_cast<long>(code);
  }
};

// A key pressed and released on the keyboard, delivered where the system
// delivers keys: to the focus of the foreground window's thread.
void typeKey(HWND foreground, WORD key) {
  SetForegroundWindow(foreground);
  INPUT inputs[2] = {};
  inputs[0].type = INPUT_KEYBOARD;
  inputs[0].ki.wVk = key;
  inputs[1] = inputs[0];
  inputs[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, inputs, sizeof(INPUT));
}

HWND openBox(DWORD pid) { return findWindow(pid, L"#32770"); }

void unplugDuringUpdate(const std::wstring& exe) {
  // The instrument echoes its verified writes: an update takes over a
  // minute, time enough to unplug it half-way.
  Demo demo(exe, L"");
  check(demo.main != nullptr, "F5: the demo shows its window");
  if (demo.main == nullptr) return;
  const std::string plugged = std::string(texts::kModelPrefix) + std::string(texts::kModel) +
                              std::string(texts::kConnectedSuffix);
  const std::string unplugged = std::string(texts::kModelPrefix) + std::string(texts::kModel) +
                                std::string(texts::kDisconnectedSuffix);
  check(waitFor([&] { return IsWindowEnabled(demo.b1()) != FALSE; }, kStepLimitMs),
        "F5: the update button is enabled");
  demo.pressB1();
  const bool erased = waitFor([&] { return demo.countOf(texts::kEraseDone) == 1; }, kStepLimitMs);
  check(erased, "F5: the update has erased the area");
  check(IsWindowEnabled(demo.b1()) == FALSE, "F5: the button is disabled during the update");
  typeKey(demo.main, VK_F5);
  check(waitFor([&] { return demo.countOf(unplugged) == 1; }, kStepLimitMs),
        "F5 during the update unplugs the instrument", quoted(unplugged));
  const std::vector<std::string> after = demo.log();
  check(!after.empty() && after.back() != texts::kUpdateDone,
        "F5: the update does not report success");
  typeKey(demo.main, VK_F5);
  check(waitFor([&] { return demo.countOf(plugged) == 2; }, kStepLimitMs),
        "F5 again plugs it back in", quoted(plugged));
  check(waitFor([&] { return IsWindowEnabled(demo.b1()) != FALSE; }, kStepLimitMs),
        "F5: the update button is enabled again");
  check(demo.close() == 0, "F5: the demo ends with exit code 0");
}

void writeErrorBoxWithoutAuto(const std::wstring& exe) {
  Demo demo(exe, L"--write-error-box");
  check(demo.main != nullptr, "box: the demo shows its window");
  if (demo.main == nullptr) return;
  check(waitFor([&] { return IsWindowEnabled(demo.b1()) != FALSE; }, kStepLimitMs),
        "box: the update button is enabled");
  // The poll has read the instrument first: the box belongs to the
  // operator's press, whenever it comes.
  const HWND status = GetDlgItem(demo.main, kIdLabel1);
  check(waitFor([&] { return narrow(textOf(status)).starts_with(texts::kCurrentVersion); },
                kStepLimitMs),
        "box: the status line shows the instrument's version");
  demo.pressB1();
  HWND box = nullptr;
  waitFor([&] { return (box = openBox(demo.info.dwProcessId)) != nullptr; }, kStepLimitMs);
  check(box != nullptr, "--write-error-box without --auto: the box opens at the press");
  if (box != nullptr) {
    const std::string text = narrow(textOf(GetDlgItem(box, 0xFFFF)));
    check(text == texts::kWriteError, "box: its text", quoted(text));
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
    check(waitFor([&] { return openBox(demo.info.dwProcessId) == nullptr; }, kStepLimitMs),
          "box: OK closes it");
  }
  check(demo.close() == 0, "box: the demo ends with exit code 0");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::printf("usage: demo_test <hidflash-demo.exe>\n");
    return 2;
  }
  wchar_t full[MAX_PATH];
  GetFullPathNameW(argv[1], MAX_PATH, full, nullptr);
  unplugDuringUpdate(full);
  writeErrorBoxWithoutAuto(full);
  return summary();
}
