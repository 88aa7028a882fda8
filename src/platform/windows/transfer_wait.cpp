#include "platform/windows/transfer_wait.h"

#include <cwchar>

#include "platform/windows/window_ids.h"

namespace hidflash::win {

namespace {

// One worker thread for every transfer; the UI thread hands it a call and
// waits for `done`.
class Worker {
 public:
  Worker()
      : job_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        done_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // The process ends with the worker idle: it is left to the system.

  [[nodiscard]] bool ready() const { return job_ != nullptr && done_ != nullptr; }

  HANDLE start(const std::function<bool()>& call) {
    if (thread_ == nullptr) {
      thread_ = CreateThread(nullptr, 0, &Worker::main, this, 0, nullptr);
      if (thread_ == nullptr) return nullptr;
    }
    call_ = &call;
    SetEvent(job_);
    return done_;
  }

  [[nodiscard]] bool result() const { return result_; }
  [[nodiscard]] DWORD error() const { return error_; }

 private:
  static DWORD WINAPI main(void* self) {
    auto* w = static_cast<Worker*>(self);
    for (;;) {
      if (WaitForSingleObject(w->job_, INFINITE) != WAIT_OBJECT_0) return 1;
      SetLastError(0);
      w->result_ = (*w->call_)();
      w->error_ = GetLastError();
      SetEvent(w->done_);
    }
  }

  HANDLE job_;
  HANDLE done_;
  HANDLE thread_ = nullptr;
  const std::function<bool()>* call_ = nullptr;
  bool result_ = false;
  DWORD error_ = 0;
};

bool inFlight = false;
bool closing = false;

bool isMainWindow(HWND hwnd) {
  wchar_t name[32] = {};
  return hwnd != nullptr && GetClassNameW(hwnd, name, 32) > 0 &&
         std::wcscmp(name, kMainWindowClass) == 0;
}

// Looks at the queue, takes nothing off it.
void noteCloseRequest() {
  MSG msg;
  if (PeekMessageW(&msg, nullptr, WM_CLOSE, WM_CLOSE, PM_NOREMOVE | PM_QS_POSTMESSAGE) &&
      isMainWindow(msg.hwnd)) {
    closing = true;
  }
  if (PeekMessageW(&msg, nullptr, WM_SYSCOMMAND, WM_SYSCOMMAND, PM_NOREMOVE | PM_QS_POSTMESSAGE) &&
      (msg.wParam & 0xFFF0) == SC_CLOSE && isMainWindow(msg.hwnd)) {
    closing = true;
  }
  if (PeekMessageW(&msg, nullptr, WM_NCLBUTTONDOWN, WM_NCLBUTTONDOWN, PM_NOREMOVE | PM_QS_INPUT) &&
      msg.wParam == HTCLOSE && isMainWindow(msg.hwnd)) {
    closing = true;
  }
}

}  // namespace

bool runTransfer(const std::function<bool()>& transfer) {
  if (inFlight) return transfer();
  if (closing) {
    SetLastError(ERROR_CANCELLED);
    return false;
  }
  static Worker worker;
  const HANDLE done = worker.ready() ? worker.start(transfer) : nullptr;
  if (done == nullptr) return transfer();
  // Most transfers end within a millisecond or two: the queue is not looked
  // at for them, exactly as when the call ran on this thread.
  if (WaitForSingleObject(done, 20) != WAIT_OBJECT_0) {
    inFlight = true;
    for (;;) {
      noteCloseRequest();
      MSG msg;
      while (PeekMessageW(&msg, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE | PM_QS_PAINT)) {
        DispatchMessageW(&msg);
      }
      if (MsgWaitForMultipleObjects(1, &done, FALSE, 100, QS_PAINT) == WAIT_OBJECT_0) break;
    }
    inFlight = false;
  }
  SetLastError(worker.error());
  return worker.result();
}

bool closeRequested() { return closing; }

void closeHandled() { closing = false; }

}  // namespace hidflash::win
