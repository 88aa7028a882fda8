// A feature transfer that blocks (an instrument that does not answer holds
// the kernel's control request for its 5 s timeout) must not freeze the
// window. The tool's handlers still see every transfer as one blocking call
// and no event of theirs (a timer tick, a device notice, an input report, a
// click) may reach them while it is in flight; only the window itself is
// served meanwhile.
//
// runTransfer() hands the blocking call to a worker thread and, on the UI
// thread, waits in a loop that lets Qt deliver window-system and posted
// events but activates no timer and no socket notifier and leaves user input
// queued (QEventLoop::ExcludeUserInputEvents | ExcludeSocketNotifiers |
// X11ExcludeTimers). Calls into the tool from other threads (input reports)
// go through postToTool(), which holds them back while a transfer is in
// flight and delivers them afterwards in the order they came.
//
// A close request that arrives during a transfer is recorded: the transfer
// in flight finishes, every later transfer fails at once without touching
// the device, so the running handler ends quickly, and the window is closed
// right after it.
#pragma once

#include <functional>

class QObject;

namespace hidflash::lin {

// Runs `transfer` (returns the ioctl's result, -errno on failure) as
// described above. Off the UI thread, without an application object, or
// nested in another transfer, it simply calls `transfer`.
int runTransfer(const std::function<int()>& transfer);

// True while the UI thread waits for a transfer.
[[nodiscard]] bool transferInFlight();

// Records a close request made during a transfer; `close` runs on the UI
// thread once no handler of the tool is running. Transfers fail from now on
// until it has run.
void requestCloseAfterTransfer(std::function<void()> close);
[[nodiscard]] bool closeRequested();

// Posts `call` to the UI thread for `context`, delivered only while no
// transfer is in flight; calls keep their order.
void postToTool(QObject* context, std::function<void()> call);

}  // namespace hidflash::lin
