// The reader of one claimed device's input reports on Windows: a thread of
// its own reads them overlapped and hands each one to the controller's window
// with SendMessage, so it waits until the tool's handler has run.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/windows/hid/hid_system.h"
#include "platform/windows/hid/win_hid_device.h"

namespace hidflash::win {

// The message that carries one input report to the target window: WPARAM the
// reader, LPARAM the report's length.
inline constexpr UINT kInputReportMessage = WM_APP + 21;

// The reader of one claimed device's input reports. The thread keeps the
// reader alive while it runs; the controller stops it by event and collects
// the thread later, so the UI thread never blocks on a reader that is itself
// waiting for the UI thread.
struct InputReader {
  std::shared_ptr<WinHidDevice> device;
  std::unique_ptr<InputStream> stream;
  HWND target = nullptr;
  HANDLE stopEvent = nullptr;
  HANDLE thread = nullptr;
  std::atomic<bool> stopping{false};
  std::vector<std::uint8_t> buffer;

  InputReader() = default;
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;
  ~InputReader() {
    if (thread != nullptr) CloseHandle(thread);
    if (stopEvent != nullptr) CloseHandle(stopEvent);
  }

  void stop();
  void run();
  // The thread's entry point; `param` is a new std::shared_ptr<InputReader>,
  // which the thread takes over.
  static DWORD WINAPI main(void* param);
};

}  // namespace hidflash::win
