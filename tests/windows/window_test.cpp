// Drives the real hidflash.exe from outside, as an operator and the system
// would: finds its window, reads what the controls show, starts a second copy,
// presses the boxes' buttons and closes the window.
//
//   window_test.exe <path of hidflash.exe>
//   window_test.exe <path of hidflash.exe> --dpi N
//       only the window's layout, on a system set to N dpi
//
// Without an instrument (there is none under a test machine's Wine) the window
// must end up asking for one. Prints one line per check and a closing
// "N passed, M failed"; exits 0 only when every check passed.
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <cstdio>
#include <cwctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows/wide.h"
#include "platform/windows/window_ids.h"
#include "tests/windows/check.h"
#include "tests/windows/layout.h"
#include "tests/windows/other_process.h"
#include "texts/texts.h"

namespace {

using namespace hidflash;
using namespace hidflash::win;
using namespace hidflash::wintest;

constexpr DWORD kStartLimitMs = 60'000;
constexpr DWORD kStepLimitMs = 30'000;

std::string utf8(const std::wstring& text) { return narrow(text); }

struct Process {
  PROCESS_INFORMATION info{};
  bool started = false;

  explicit Process(const std::wstring& path, const std::wstring& arguments = {}) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    std::wstring commandLine = L"\"" + path + L"\"";
    if (!arguments.empty()) commandLine += L" " + arguments;
    started = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &info) != FALSE;
    if (started) CloseHandle(info.hThread);
  }
  ~Process() {
    if (!started) return;
    if (running()) TerminateProcess(info.hProcess, 99);
    CloseHandle(info.hProcess);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] bool running() const {
    return WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT;
  }
  // Exit code, or -1 when it did not end within the limit.
  [[nodiscard]] long waitExit(DWORD limitMs) const {
    if (WaitForSingleObject(info.hProcess, limitMs) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    return static_cast<long>(code);
  }
  [[nodiscard]] HWND waitWindow(const wchar_t* cls, DWORD limitMs) const {
    HWND found = nullptr;
    waitFor([&] { return (found = findWindow(info.dwProcessId, cls)) != nullptr; }, limitMs);
    return found;
  }
  [[nodiscard]] DWORD pid() const { return info.dwProcessId; }
};

// A message box's text is its static control 0xFFFF.
std::wstring boxText(HWND box) { return textOf(GetDlgItem(box, 0xFFFF)); }

void pressOk(HWND box) {
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
}

std::string describe(const RECT& r) {
  std::string out = std::to_string(r.left);
  out += ',';
  out += std::to_string(r.top);
  out += ' ';
  out += std::to_string(r.right - r.left);
  out += 'x';
  out += std::to_string(r.bottom - r.top);
  return out;
}

// The layout at `dpi`: the client area, the controls' places, and the labels
// that have a text at their place and sized to it in their scaled font.
void checkLayout(HWND main, int dpi) {
  const std::string at = numbered(" at ", dpi) + " dpi";
  RECT client{};
  GetClientRect(main, &client);
  check(client.right == scaled(kClientWidth, dpi) && client.bottom == scaled(kClientHeight, dpi),
        std::string("client area 567x169 scaled") + at, describe(client));
  for (const auto& p : kPlaces) {
    const RECT r = placeIn(main, GetDlgItem(main, p.id));
    const RECT expected = scaled(p.place, dpi);
    check(EqualRect(&r, &expected) != FALSE, numbered("place of control ", p.id) + at,
          describe(r) + " (expected " + describe(expected) + ")");
  }
  for (const auto& l : kLabels) {
    const HWND label = GetDlgItem(main, l.id);
    const std::wstring text = textOf(label);
    if (text.empty()) continue;
    const RECT r = placeIn(main, label);
    const SIZE size = labelSize(l, dpi, text.c_str(), static_cast<int>(text.size()));
    const RECT expected{scaled(l.origin.x, dpi), scaled(l.origin.y, dpi),
                        scaled(l.origin.x, dpi) + size.cx, scaled(l.origin.y, dpi) + size.cy};
    check(EqualRect(&r, &expected) != FALSE,
          numbered("label ", l.id) + " at its place, sized to its text in its font" + at,
          describe(r) + " (expected " + describe(expected) + ")");
  }
}

void checkFreshWindow(HWND main) {
  const HWND b1 = GetDlgItem(main, kIdB1);
  const HWND progress = GetDlgItem(main, kIdPr1);

  std::string caption(texts::kFormCaptionPrefix);
  caption += texts::kFirmwareVersion;
  caption += texts::kFormCaptionSuffix;
  const struct {
    int id;
    std::string_view expected;
  } texts[] = {
      {0, caption},
      {kIdB1, texts::kB1Caption},
      {kIdL33, texts::kL33Caption},
      {kIdL44, texts::kL44Caption},
      {kIdE1, ""},
      {kIdButton1, texts::kButton1Caption},
  };
  for (const auto& t : texts) {
    const HWND hwnd = t.id == 0 ? main : GetDlgItem(main, t.id);
    const std::string shown = utf8(textOf(hwnd));
    check(shown == t.expected, numbered("text of control ", t.id), quoted(shown));
  }
  check(!IsWindowEnabled(b1), "update button disabled");
  check(SendMessageW(GetDlgItem(main, kIdLB), LB_GETCOUNT, 0, 0) == 0, "log empty");
  check(SendMessageW(progress, PBM_GETRANGE, FALSE, 0) == 127, "progress maximum 127");
  check(SendMessageW(progress, PBM_GETPOS, 0, 0) == 0, "progress position 0");
  for (int id : {kIdButton2, kIdButton3, kIdButton4, kIdB5, kIdButton6}) {
    const HWND button = GetDlgItem(main, id);
    check(button != nullptr && !IsWindowVisible(button), numbered("hidden service button ", id));
  }
}

// A path longer than the tool's 256-character buffer (Windows starts programs
// from paths of up to 259 characters): the tool runs, and its guard uses the
// path cut to 255 characters.
void checkLongPath(const std::wstring& exe) {
  constexpr std::size_t kPathLength = 258;
  const std::wstring name = L"\\hidflash.exe";
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring folder = std::wstring(temp) + L"hidflash-long-path";
  std::vector<std::wstring> made{folder};
  CreateDirectoryW(folder.c_str(), nullptr);
  while (folder.size() + name.size() < kPathLength) {
    const std::size_t room = kPathLength - folder.size() - name.size() - 1;
    folder += L"\\" + std::wstring(std::min<std::size_t>(std::max<std::size_t>(room, 1), 40), L'd');
    CreateDirectoryW(folder.c_str(), nullptr);
    made.push_back(folder);
  }
  const std::wstring copy = folder + name;
  if (copy.size() != kPathLength || CopyFileW(exe.c_str(), copy.c_str(), FALSE) == FALSE) {
    check(false, "copy to a path of 258 characters", numbered("length ", copy.size()));
    return;
  }
  std::wstring cut = copy.substr(0, 255);
  for (wchar_t& c : cut) {
    if (c == L'\\') c = L'/';
  }
  {
    Process longFirst(copy);
    const HWND main = longFirst.waitWindow(kMainWindowClass, kStartLimitMs);
    check(main != nullptr, "runs from a path of 258 characters");
    Process longSecond(copy);
    const HWND box = longSecond.waitWindow(L"#32770", kStartLimitMs);
    check(box != nullptr && utf8(textOf(box)) == utf8(cut),
          "a second copy there is refused; the caption is the path cut to 255 characters",
          box != nullptr ? quoted(utf8(textOf(box))) : std::string());
    if (box != nullptr) pressOk(box);
    check(longSecond.waitExit(kStepLimitMs) == 0, "the refused copy ends");
    if (main != nullptr) PostMessageW(main, WM_CLOSE, 0, 0);
    check(longFirst.waitExit(kStepLimitMs) == 0, "the copy at the long path ends with 0");
  }
  DeleteFileW(copy.c_str());
  for (auto it = made.rbegin(); it != made.rend(); ++it) RemoveDirectoryW(it->c_str());
}

// The window on a system set to `dpi`: the same layout, scaled.
int layoutOnly(const std::wstring& exe, int dpi) {
  Process tool(exe);
  const HWND main = tool.waitWindow(kMainWindowClass, kStartLimitMs);
  check(main != nullptr, numbered("the window opens at ", dpi) + " dpi");
  if (main == nullptr) return summary();
  const HWND label1 = GetDlgItem(main, kIdLabel1);
  waitFor([&] { return utf8(textOf(label1)) == texts::kConnectDevice; }, kStepLimitMs);
  checkLayout(main, dpi);
  PostMessageW(main, WM_CLOSE, 0, 0);
  check(tool.waitExit(kStepLimitMs) == 0, "closing the window ends the tool with 0");
  return summary();
}

// Stand-ins for companion programs: this test program copied under a name,
// each in a folder of its own, waiting to be ended.
struct Companion {
  std::wstring folder;
  std::wstring exe;
  std::unique_ptr<Process> process;
};

Companion startCompanion(const std::wstring& self, const std::wstring& folder,
                         const std::wstring& name) {
  Companion c{folder, folder + L"\\" + name, nullptr};
  CreateDirectoryW(folder.c_str(), nullptr);
  CopyFileW(self.c_str(), c.exe.c_str(), FALSE);
  c.process = std::make_unique<Process>(c.exe, L"--companion");
  return c;
}

void removeCompanion(Companion& c) {
  c.process.reset();
  DeleteFileW(c.exe.c_str());
  RemoveDirectoryW(c.folder.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Started as the companion program: wait to be terminated.
  if (argc == 2 && std::wstring(argv[1]) == L"--companion") {
    Sleep(INFINITE);
    return 0;
  }
  if (argc < 2) {
    std::printf("usage: window_test <hidflash.exe> [--dpi N]\n");
    return 2;
  }
  // Window places in real pixels, whatever the DPI.
  perMonitorAware();
  wchar_t full[MAX_PATH];
  GetFullPathNameW(argv[1], MAX_PATH, full, nullptr);
  const std::wstring exe = full;
  if (argc == 4 && std::wstring(argv[2]) == L"--dpi") return layoutOnly(exe, _wtoi(argv[3]));
  std::wstring guardName = exe;
  for (wchar_t& c : guardName) {
    if (c == L'\\') c = L'/';
  }

  // Running companion programs, under the image name in two spellings of
  // case (both must end), and a program of a like name (it must not). All run
  // as this user: Wine has no other.
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring companionImage = widen(texts::kCompanionImage);
  std::wstring otherCase = companionImage;
  for (wchar_t& c : otherCase)
    c = static_cast<wchar_t>(c == towupper(c) ? towlower(c) : towupper(c));
  const struct {
    std::wstring name;
    bool ends;
  } companionCases[] = {
      {companionImage, true},
      {otherCase, true},
      {L"x" + companionImage, false},
  };
  std::vector<Companion> companions;
  for (const auto& c : companionCases) {
    companions.push_back(startCompanion(
        self, std::wstring(temp) + L"hidflash-companion-" + std::to_wstring(companions.size()),
        c.name));
    check(companions.back().process->started && companions.back().process->running(),
          "stand-in runs: " + utf8(c.name));
  }

  {
    Process first(exe);
    check(first.started, "first copy starts");
    const HWND main = first.waitWindow(kMainWindowClass, kStartLimitMs);
    check(main != nullptr, "first copy shows its window");
    if (main == nullptr) return 1;
    checkFreshWindow(main);
    for (std::size_t i = 0; i < companions.size(); ++i) {
      const bool ends = companionCases[i].ends;
      const std::string name = utf8(companionCases[i].name);
      if (ends) {
        check(companions[i].process->waitExit(kStepLimitMs) != -1,
              "starting the tool ends " + name);
      } else {
        check(companions[i].process->running(), "starting the tool leaves " + name + " running");
      }
      removeCompanion(companions[i]);
    }

    // No instrument: the first poll asks for one.
    const HWND label1 = GetDlgItem(main, kIdLabel1);
    const bool asked =
        waitFor([&] { return utf8(textOf(label1)) == texts::kConnectDevice; }, kStepLimitMs);
    check(asked, "status line asks for the instrument", quoted(utf8(textOf(label1))));
    checkLayout(main, 96);

    // A second copy from the same file is refused before it has a window;
    // after its box it brings the running copy, minimised meanwhile, back to
    // the front.
    PostMessageW(main, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    check(waitFor([&] { return IsIconic(main) != FALSE; }, kStepLimitMs),
          "the first copy's window is minimised");
    {
      Process second(exe);
      const HWND box = second.waitWindow(L"#32770", kStartLimitMs);
      check(box != nullptr, "second copy shows the refusal box");
      if (box != nullptr) {
        check(utf8(textOf(box)) == utf8(guardName), "refusal caption is the path with slashes",
              quoted(utf8(textOf(box))));
        check(utf8(boxText(box)) == texts::kAlreadyRunning, "refusal text",
              quoted(utf8(boxText(box))));
        check(findWindow(second.pid(), kMainWindowClass, false) == nullptr,
              "second copy has no main window");
        pressOk(box);
      }
      check(second.waitExit(kStepLimitMs) == 0, "second copy ends with 0 after OK");
      check(first.running(), "first copy still runs");
      check(waitFor([&] { return GetForegroundWindow() == main && !IsIconic(main); }, kStepLimitMs),
            "the refused copy brings the first copy's window to the front, restored");
    }

    // A hidden service button with no instrument: its error reaches the
    // default error box, and the tool goes on.
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(kIdButton2, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(main, kIdButton2)));
    const HWND errorBox = first.waitWindow(L"#32770", kStepLimitMs);
    check(errorBox != nullptr, "service button error shows a box");
    if (errorBox != nullptr) {
      check(utf8(textOf(errorBox)) == "hidflash", "error box caption is the program name",
            quoted(utf8(textOf(errorBox))));
      check(utf8(boxText(errorBox)) == texts::kNoDevice, "error box text",
            quoted(utf8(boxText(errorBox))));
      pressOk(errorBox);
      check(waitFor([&] { return !IsWindow(errorBox); }, kStepLimitMs), "error box closes");
    }
    check(first.running() && IsWindow(main), "tool goes on after the error box");

    // A copy of the file in another folder is another program: it runs.
    const std::wstring folder = std::wstring(temp) + L"hidflash-window-test";
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring copy = folder + L"\\hidflash.exe";
    check(CopyFileW(exe.c_str(), copy.c_str(), FALSE) != FALSE, "copy to another folder");
    {
      Process other(copy);
      const HWND otherMain = other.waitWindow(kMainWindowClass, kStartLimitMs);
      check(otherMain != nullptr, "copy in another folder runs beside the first");
      if (otherMain != nullptr) PostMessageW(otherMain, WM_CLOSE, 0, 0);
      check(other.waitExit(kStepLimitMs) == 0, "copy in another folder ends with 0");
    }
    DeleteFileW(copy.c_str());
    RemoveDirectoryW(folder.c_str());

    checkLongPath(exe);

    PostMessageW(main, WM_CLOSE, 0, 0);
    check(first.waitExit(kStepLimitMs) == 0, "closing the window ends the tool with 0");
  }

  // The guard was given back: the same file starts again.
  {
    Process again(exe);
    const HWND main = again.waitWindow(kMainWindowClass, kStartLimitMs);
    check(main != nullptr, "starts again after the first copy ended");
    if (main != nullptr) PostMessageW(main, WM_CLOSE, 0, 0);
    check(again.waitExit(kStepLimitMs) == 0, "second run ends with 0");
  }

  return summary();
}
