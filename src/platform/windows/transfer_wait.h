// A feature transfer that blocks (an instrument that does not answer holds
// the request until the USB stack's timeout) must not freeze the window. The
// tool's handlers still see every transfer as one blocking call, and no
// event of theirs (a timer tick, a device notice, an input report, a click)
// may reach them while it is in flight.
//
// runTransfer() hands the call to a worker thread; the UI thread waits with
// MsgWaitForMultipleObjects for paint messages only and takes nothing but
// WM_PAINT off its queue (PeekMessageW with PM_QS_PAINT, so no sent message
// is handled either: the input reader's SendMessage waits). Timers, posted
// messages and input stay queued in their order. Calling PeekMessageW at
// least every 100 ms keeps the system from taking the window for hung.
//
// A close request queued meanwhile (WM_CLOSE or SC_CLOSE for the main
// window, a click on its close box) is noted: the transfer in flight
// finishes, every later transfer fails at once without touching the device,
// so the running handler ends quickly and the queued request closes the
// window right after it.
#pragma once

#include <windows.h>

#include <functional>

namespace hidflash::win {

// Runs `transfer` (true: done; false: failed, GetLastError set) as described
// above; GetLastError after the call is the transfer's. Nested in another
// transfer it simply calls `transfer`.
bool runTransfer(const std::function<bool()>& transfer);

// A close request was seen during a transfer and has not been handled yet.
[[nodiscard]] bool closeRequested();
// The main window handles its close request: transfers go to the device again.
void closeHandled();

}  // namespace hidflash::win
