// The sleep request and the taskbar progress of the Win32 back end, through
// seams that record the system calls: SetThreadExecutionState, and the
// ITaskbarList3 calls that follow the shell's "TaskbarButtonCreated" message.
// The real main window carries the subclass and the view. Runs under Wine
// (or Windows); prints "N passed, M failed".
#include <windows.h>
// After windows.h.
#include <commctrl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_view.h"
#include "platform/windows/main_window.h"
#include "platform/windows/power_request.h"
#include "platform/windows/taskbar_progress.h"
#include "platform/windows/window_ids.h"
#include "tests/windows/check.h"

namespace {

using namespace hidflash;
using namespace hidflash::win;
using namespace hidflash::wintest;
using State = TaskbarProgress::State;

// Flags of each recorded call, in order. Tests check entries by index, so each one clears the list
// before it begins.
std::vector<EXECUTION_STATE> executionStates;

// Stands in for SetThreadExecutionState, which returns the previous state and uses zero for
// failure; the non-zero result therefore reads as success.
EXECUTION_STATE WINAPI recordExecutionState(EXECUTION_STATE flags) {
  executionStates.push_back(flags);
  return ES_CONTINUOUS;
}

// One recorded taskbar call: "state N" or "value C/T".
std::vector<std::string> taskbarCalls;
// Counts factory calls, which shows both when a taskbar object is made and whether a new button
// gets a fresh one.
int listsMade = 0;

// Writes to the global log instead of keeping its own, because the object is handed over to the
// code under test and the checks have no pointer to it.
struct RecordingTaskbarList final : TaskbarList {
  void setProgressValue(HWND /*window*/, unsigned long long completed,
                        unsigned long long total) override {
    taskbarCalls.push_back("value " + std::to_string(completed) + "/" + std::to_string(total));
  }
  // The flag is logged as its number: in the expectations below 2 is normal progress, 4 an error
  // and 0 no progress.
  void setProgressState(HWND /*window*/, Flag flag) override {
    taskbarCalls.push_back("state " + std::to_string(static_cast<int>(flag)));
  }
};

// Passed as a plain function pointer, which can't carry captured state, so its count lives in a
// global.
std::unique_ptr<TaskbarList> makeRecordingList() {
  ++listsMade;
  return std::make_unique<RecordingTaskbarList>();
}

std::string joined(const std::vector<std::string>& calls) {
  std::string out;
  for (const std::string& call : calls) {
    if (!out.empty()) out += ", ";
    out += call;
  }
  return out;
}

// Compares the whole log, order included, then empties it even after a mismatch. Each expectation
// thus covers only the calls since the previous one, and one failure doesn't spill into the next.
void expectCalls(const std::vector<std::string>& expected, const std::string& what) {
  check(taskbarCalls == expected, what, "got [" + joined(taskbarCalls) + "]");
  taskbarCalls.clear();
}

void testExecutionState() {
  executionStates.clear();
  {
    // The inner scope ends with a request still held, so the destructor has something to clear.
    // The third recorded entry is the last acquire, the fourth comes from the destructor.
    ExecutionStateInhibitor inhibitor(&recordExecutionState);
    inhibitor.acquire();
    inhibitor.acquire();
    check(executionStates == std::vector<EXECUTION_STATE>{ES_CONTINUOUS | ES_SYSTEM_REQUIRED},
          "acquire asks once for ES_CONTINUOUS | ES_SYSTEM_REQUIRED");
    inhibitor.release();
    inhibitor.release();
    check(executionStates.size() == 2 && executionStates[1] == ES_CONTINUOUS,
          "release clears it once with ES_CONTINUOUS");
    inhibitor.acquire();
  }
  check(executionStates.size() == 4 && executionStates[3] == ES_CONTINUOUS,
        "a request still held is cleared when the inhibitor goes");

  // The real call: the thread's state holds ES_SYSTEM_REQUIRED while held.
  {
    ExecutionStateInhibitor real;
    real.acquire();
    // The call returns the state that was in force before it, which is how the held request is
    // read back. Passing the same flags keeps the request as it was until release.
    const EXECUTION_STATE during = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    real.release();
    // Leaves the thread without a standing request, whatever the earlier calls did.
    const EXECUTION_STATE after = SetThreadExecutionState(ES_CONTINUOUS);
    check((during & ES_SYSTEM_REQUIRED) != 0, "the system call holds ES_SYSTEM_REQUIRED",
          numbered("state ", static_cast<long long>(during)));
    (void)after;
  }
}

void testTaskbarButton(TMForm& window) {
  taskbarCalls.clear();
  listsMade = 0;
  // The window has not yet been sent the button message for this object, so the first show below
  // can only be remembered.
  TaskbarButtonProgress taskbar(window.hwnd(), &makeRecordingList);

  taskbar.show(State::Normal, 10, 100);
  check(listsMade == 0 && taskbarCalls.empty(), "nothing is called before the button exists");

  // SendMessageW returns after the window procedure has handled the message, so the results can be
  // checked at once without a message loop.
  SendMessageW(window.hwnd(), TaskbarButtonProgress::buttonCreatedMessage(), 0, 0);
  check(listsMade == 1, "the taskbar object is made when the button exists");
  expectCalls({"state 2", "value 10/100"}, "the state kept meanwhile is given then");

  taskbar.show(State::Normal, 50, 100);
  expectCalls({"value 50/100"}, "progress alone: only the value");

  taskbar.show(State::Error, 60, 100);
  expectCalls({"state 4", "value 60/100"}, "a stop: the error state where it stopped");

  // Progress after an error must send the state again as well as the value, or the button would
  // stay in its error look.
  taskbar.show(State::Normal, 0, 100);
  expectCalls({"state 2", "value 0/100"}, "the next update: the normal state again");

  // Clearing sends the state alone; the 0 of 1 passed here must not appear as a value call.
  taskbar.show(State::None, 0, 1);
  expectCalls({"state 0"}, "the end: no progress");
  taskbar.show(State::None, 0, 1);
  expectCalls({}, "no progress twice: one call");

  // Explorer restarted: a new button, told the current state.
  taskbar.show(State::Normal, 30, 100);
  // Drops the calls made by the show just above, so the next expectation sees only what the new
  // button is told.
  taskbarCalls.clear();
  SendMessageW(window.hwnd(), TaskbarButtonProgress::buttonCreatedMessage(), 0, 0);
  check(listsMade == 2, "a new button gets a new taskbar object");
  expectCalls({"state 2", "value 30/100"}, "and the progress again");

  // Other messages still reach the window.
  SetWindowTextW(window.hwnd(), L"caption");
  wchar_t caption[16] = {};
  // Setting and reading the caption both pass through the subclassed window procedure, so the text
  // comes back only if unhandled messages are forwarded.
  GetWindowTextW(window.hwnd(), caption, 16);
  check(std::wstring(caption) == L"caption", "the window procedure still runs");
}

// The shell's own taskbar object, through COM: made, and it takes the calls.
void testShellTaskbarList(TMForm& window) {
  // These methods return nothing, so the test can check only that the object is made and that the
  // window survives the calls. Progress is set back to none before the object is released.
  std::unique_ptr<TaskbarList> list = createShellTaskbarList();
  check(list != nullptr, "the shell's TaskbarList object is made");
  if (list == nullptr) return;
  list->setProgressState(window.hwnd(), TaskbarList::kNormal);
  list->setProgressValue(window.hwnd(), 5, 10);
  list->setProgressState(window.hwnd(), TaskbarList::kNoProgress);
  list.reset();
  check(IsWindow(window.hwnd()) != FALSE, "the calls leave the window as it was");
}

// The view between the tool and the window: the window shows every call, the
// back ends follow the update.
void testDesktopView(TMForm& window) {
  executionStates.clear();
  taskbarCalls.clear();
  // The inhibitor and the taskbar are lent to the view by pointer. Declared before it, they are
  // destroyed after it.
  ExecutionStateInhibitor inhibitor(&recordExecutionState);
  TaskbarButtonProgress taskbar(window.hwnd(), &makeRecordingList);
  SendMessageW(window.hwnd(), TaskbarButtonProgress::buttonCreatedMessage(), 0, 0);
  // A hand-driven clock in milliseconds. The view's lambda captures it by reference, so advancing
  // it here moves the view's time without waiting.
  long long now = 0;
  DesktopView desktop(window, &inhibitor, &taskbar, [&now] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now));
  });

  desktop.updatePhase(UpdatePhase::Started);
  check(executionStates == std::vector<EXECUTION_STATE>{ES_CONTINUOUS | ES_SYSTEM_REQUIRED},
        "the update start keeps the system awake");
  expectCalls({"state 2", "value 0/1"}, "the update start shows an empty bar");
  desktop.setProgressMax(1000);
  // One hundred blocks of 10 reach position 1000, the maximum set above, exactly as the clock
  // reaches 1000 ms.
  for (int block = 1; block <= 100; ++block) {
    now += 10;  // a block every 10 ms: one second
    desktop.setProgressPosition(block * 10);
  }
  check(SendMessageW(window.control(kIdPr1), PBM_GETPOS, 0, 0) == 1000,
        "the window's bar shows every block");
  // The log was last emptied before setProgressMax, so the four entries include anything that call
  // sent. The window's bar gets the full detail while the taskbar is updated far less often than
  // the 100 blocks arrive.
  check(taskbarCalls.size() == 4, "a second of blocks: four taskbar values", joined(taskbarCalls));
  taskbarCalls.clear();
  // The stop has to repeat the last position along with the error state, so the bar stays where
  // the update ended.
  desktop.updatePhase(UpdatePhase::Stopped);
  expectCalls({"state 4", "value 1000/1000"}, "a stop shows the error state");
  check(executionStates.size() == 2 && executionStates[1] == ES_CONTINUOUS,
        "a stop lets the system sleep again");
}

// What a progress control paints in its client area, pixel by pixel.
class BarPicture {
 public:
  // Builds an off-screen bitmap of the bar's client size. The size is fixed here, so a bar that is
  // resized needs a new BarPicture.
  explicit BarPicture(HWND bar) {
    RECT client{};
    GetClientRect(bar, &client);
    width_ = client.right;
    height_ = client.bottom;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width_;
    // A negative height makes the rows run from top to bottom in memory.
    info.bmiHeader.biHeight = -height_;
    info.bmiHeader.biPlanes = 1;
    // At 32 bits a pixel is one DWORD and rows need no padding, which lets take() copy width times
    // height values as one block.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    dc_ = CreateCompatibleDC(nullptr);
    bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
    old_ = SelectObject(dc_, bitmap_);
  }
  BarPicture(const BarPicture&) = delete;
  BarPicture& operator=(const BarPicture&) = delete;
  ~BarPicture() {
    // The bitmap must be selected out of the device context before it can be deleted, so the
    // original object goes back first.
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  // Has the control paint itself into the bitmap through WM_PRINTCLIENT, which works for the
  // hidden reference bar too. The pixels are returned as a copy, because the next call paints over
  // the same memory.
  std::vector<DWORD> take(HWND bar) {
    SendMessageW(bar, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc_), PRF_CLIENT);
    // GDI may batch drawing calls; the flush completes them before the memory is read directly.
    GdiFlush();
    const auto* pixels = static_cast<const DWORD*>(bits_);
    return {pixels, pixels + static_cast<std::size_t>(width_) * height_};
  }

 private:
  int width_ = 0;
  int height_ = 0;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  // Pixel memory that belongs to bitmap_ and goes with it, so it is not freed separately.
  void* bits_ = nullptr;
};

// Number of PBM_SETPOS messages that reached the window's bar; reset before each update.
int positionsPassed = 0;
WNDPROC barProcedure = nullptr;

// Temporary window procedure for the bar. It counts position messages and forwards everything to
// the procedure it replaced, so the bar behaves as before.
LRESULT CALLBACK countingBar(HWND bar, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == PBM_SETPOS) ++positionsPassed;
  return CallWindowProcW(barProcedure, bar, message, wParam, lParam);
}

// The window's bar passes a position on only when the filled part's end
// moves, yet at every position it looks exactly like a second bar of the
// same size given every position: through updates with fewer blocks than
// pixels and with many more, a new range in the middle of one and a bar made
// wider while one runs.
void testProgressBarLooksAsIfGivenEveryPosition(TMForm& window) {
  const HWND bar = window.control(kIdPr1);
  RECT place{};
  GetWindowRect(bar, &place);
  // Converts the rectangle, taken as two points, from screen to parent coordinates, which
  // CreateWindowExW and MoveWindow expect for a child window.
  MapWindowPoints(nullptr, GetParent(bar), reinterpret_cast<POINT*>(&place), 2);
  const int height = place.bottom - place.top;
  // Copies the bar's styles and place so that both paint alike, but leaves out WS_VISIBLE to keep
  // the second bar off the screen.
  const HWND reference =
      CreateWindowExW(static_cast<DWORD>(GetWindowLongW(bar, GWL_EXSTYLE)), PROGRESS_CLASSW, L"",
                      static_cast<DWORD>(GetWindowLongW(bar, GWL_STYLE)) & ~WS_VISIBLE, place.left,
                      place.top, place.right - place.left, height, GetParent(bar), nullptr,
                      GetModuleHandleW(nullptr), nullptr);
  check(reference != nullptr, "a second bar to compare with");
  if (reference == nullptr) return;
  barProcedure = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(bar, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&countingBar)));

  struct Update {
    int maximum;
    int newMaximumAt;  // 0: none
    int newMaximum;
    int widenAt;  // 0: the bar keeps its size
  };
  // The fourth row raises the range from 1000 to 2000 at position 400; the last widens the bar at
  // position 700 of 2000.
  const Update updates[] = {
      {127, 0, 0, 0}, {1000, 0, 0, 0}, {2500, 0, 0, 0}, {1000, 400, 2000, 0}, {2000, 0, 0, 700},
  };
  for (const Update& u : updates) {
    const std::string name =
        "an update of " + std::to_string(u.maximum) + " blocks" +
        (u.newMaximumAt != 0 ? ", a new range of " + std::to_string(u.newMaximum) + " at " +
                                   std::to_string(u.newMaximumAt)
                             : "") +
        (u.widenAt != 0 ? ", the bar widened at " + std::to_string(u.widenAt) : "");
    // Starts from the original width again, since an earlier update may have widened both bars.
    int width = place.right - place.left;
    MoveWindow(bar, place.left, place.top, width, height, FALSE);
    MoveWindow(reference, place.left, place.top, width, height, FALSE);
    auto pictures = std::make_unique<BarPicture>(bar);
    int maximum = u.maximum;
    window.setProgressMax(maximum);
    SendMessageW(reference, PBM_SETRANGE32, 0, maximum);
    positionsPassed = 0;
    int differing = -1;
    int positions = 0;
    // The limit is read afresh on each pass, so a range raised midway lengthens the run: 1000
    // raised to 2000 ends after 2001 positions, zero included.
    for (int position = 0; position <= maximum; ++position, ++positions) {
      if (u.newMaximumAt != 0 && position == u.newMaximumAt && maximum != u.newMaximum) {
        maximum = u.newMaximum;
        window.setProgressMax(maximum);
        SendMessageW(reference, PBM_SETRANGE32, 0, maximum);
      }
      if (u.widenAt != 0 && position == u.widenAt) {
        width += 37;
        MoveWindow(bar, place.left, place.top, width, height, FALSE);
        MoveWindow(reference, place.left, place.top, width, height, FALSE);
        // The old bitmap has the former width and would miss the added 37 pixels.
        pictures = std::make_unique<BarPicture>(bar);
      }
      window.setProgressPosition(position);
      SendMessageW(reference, PBM_SETPOS, static_cast<WPARAM>(position), 0);
      // Keeps the first differing position and then stops taking pictures; -1 means that no
      // difference was found.
      if (differing < 0 && pictures->take(bar) != pictures->take(reference)) differing = position;
    }
    check(differing < 0, name + ": the bar looks as if given every position",
          "differs at " + std::to_string(differing));
    // Checked only with more than two blocks per pixel of the final width, where most positions
    // can't move the filled end. With 1000 blocks there are 1001 positions, so at most 499 may be
    // passed on.
    if (maximum > 2 * width) {
      check(positionsPassed < positions / 2, name + ": the bar is given few of the positions",
            std::to_string(positionsPassed) + " of " + std::to_string(positions));
    }
  }
  // Puts the original procedure and size back, because the window outlives this test.
  SetWindowLongPtrW(bar, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(barProcedure));
  MoveWindow(bar, place.left, place.top, place.right - place.left, height, FALSE);
  DestroyWindow(reference);
}

}  // namespace

// One window serves all the tests that need it. Each test's taskbar object is destroyed on return,
// before the next test attaches its own to the same window.
int wmain() {
  testExecutionState();
  TMForm window;
  testTaskbarButton(window);
  testShellTaskbarList(window);
  testDesktopView(window);
  testProgressBarLooksAsIfGivenEveryPosition(window);
  return summary();
}
