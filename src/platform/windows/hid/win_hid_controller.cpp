/*
 * Keeps the list of HID devices current and passes their input reports to the sink. A hidden
 * window receives device changes, the retry timer and the readers' reports, so all of this runs on
 * the thread that owns the window. Device changes and the timer only queue a refresh; the refresh
 * renews the list and then collects finished reader threads. The instrument is opened for
 * transfers when it is listed, whereas input reading begins at checkOut. Nothing is listed before
 * start().
 */
#include "platform/windows/hid/win_hid_controller.h"

#include <dbt.h>

#include <algorithm>
#include <string>

#include "platform/windows/error_box.h"
#include "platform/windows/hid/input_reader.h"
#include "platform/windows/hid/win_hid_device.h"
#include "platform/windows/wide.h"
#include "platform/windows/window_proc.h"
#include "protocol/commands.h"

namespace hidflash::win {

namespace {
constexpr wchar_t kWindowClass[] = L"hidflash.hid";
// While the instrument is held by another program the list is refreshed this
// often, to take the instrument once that program lets go (which makes no
// device-change broadcast).
constexpr UINT_PTR kClaimRetryTimer = 1;
constexpr UINT kClaimRetryMs = 1000;

bool isInstrument(const HidAttributes& ids) {
  return ids.vendorId == kInstrumentVendorId && ids.productId == kInstrumentProductId;
}
}  // namespace

// Without the system libraries there is no window and no notification, and start() does nothing,
// so the list stays empty.
WinHidController::WinHidController(std::shared_ptr<HidSystem> system) : system_(std::move(system)) {
  if (!system_->available()) return;
  const WNDCLASSEXW wc = WindowProcedure::windowClass<WinHidController>(kWindowClass);
  RegisterClassExW(&wc);
  // Top-level and never shown: broadcasts reach it, the taskbar does not.
  hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                          nullptr, wc.hInstance, this);
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = system_->interfaceClass();
  notification_ = RegisterDeviceNotificationW(hwnd_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

WinHidController::~WinHidController() {
  // Order matters from here on. Without a sink, reports still on their way are dropped; the
  // readers must then end while the window exists, since they send to it, and the devices are
  // marked gone last.
  sink_ = nullptr;
  for (const auto& reader : readers_) reader->stop();
  reapReaders(true);
  if (notification_ != nullptr) UnregisterDeviceNotification(notification_);
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  for (const auto& device : list_.devices()) {
    std::static_pointer_cast<WinHidDevice>(device)->markGone();
  }
}

bool WinHidController::available() const { return system_->available(); }

void WinHidController::enumerate(const EnumerateFn& visit) { list_.enumerate(visit); }

// False means only that the device is not listed. A second call for a claimed device changes
// nothing, and a device whose input cannot be read still counts as claimed, because feature
// transfers do not depend on the reader.
bool WinHidController::checkOut(const HidDevicePtr& device) {
  const HidDevicePtr listed = list_.find(device.get());
  if (listed == nullptr) return false;
  const auto target = std::static_pointer_cast<WinHidDevice>(listed);
  if (target->claimed) return true;
  target->claimed = true;
  // No input reports, so no reader; this also keeps every reader's buffer at one byte or more,
  // which deliverInput relies on.
  if (target->inputLength() == 0) return true;

  auto reader = std::make_shared<InputReader>();
  reader->device = target;
  reader->target = hwnd_;
  reader->buffer.resize(target->inputLength());
  reader->stream = system_->openInput(target->widePath());
  reader->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!reader->stream || reader->stopEvent == nullptr) {
    return true;  // claimed, but its input reports cannot be read
  }
  // The thread gets a shared_ptr of its own through the heap, so the reader lives as long as the
  // thread runs, even after readers_ drops it. If no thread starts, nobody else will delete this
  // copy.
  auto* param = new std::shared_ptr<InputReader>(reader);
  reader->thread = CreateThread(nullptr, 0, &InputReader::main, param, 0, nullptr);
  if (reader->thread == nullptr) {
    delete param;
    return true;
  }
  readers_.push_back(std::move(reader));
  return true;
}

void WinHidController::start() {
  if (!system_->available() || started_) return;
  started_ = true;
  refresh(true);
}

std::vector<DeviceKey> WinHidController::presentDevices() {
  paths_.clear();
  std::vector<DeviceKey> keys;
  for (std::wstring& path : system_->presentPaths()) {
    keys.push_back(DeviceKey{narrow(path)});
    // The original wide path is kept beside its UTF-8 key, so that openDevice can open exactly
    // what the system listed without converting back.
    paths_.emplace_back(keys.back().path, std::move(path));
  }
  // A device that went may come back: its next failure is worth telling.
  std::erase_if(failures_, [&](const auto& told) {
    return std::none_of(keys.begin(), keys.end(),
                        [&](const DeviceKey& key) { return key.path == told.first; });
  });
  return keys;
}

DeviceBackend::Opened WinHidController::openDevice(const DeviceKey& key) {
  const auto found = std::find_if(paths_.begin(), paths_.end(),
                                  [&](const auto& entry) { return entry.first == key.path; });
  const std::wstring path = found != paths_.end() ? found->second : widen(key.path);
  const std::optional<HidSystem::Description> description = system_->describe(path);
  if (!description) return {nullptr, true};
  // Stays invalid for devices other than the instrument: they are listed without being opened for
  // transfers.
  HANDLE claim = INVALID_HANDLE_VALUE;
  if (isInstrument(description->ids)) {
    // The claim: the instrument's handle for transfers is opened now and
    // kept while it is listed; it lets no other program open the device
    // for writing, so a second copy of the tool finds it taken and leaves
    // it alone.
    claim = system_->openForTransfers(path);
    if (claim == INVALID_HANDLE_VALUE) {
      // Read at once, before another system call can replace it.
      const DWORD error = GetLastError();
      reportUnavailable(key.path, error);
      // Only a sharing violation starts the timer. Other failures are tried again at the next
      // refresh, whatever causes it.
      if (error == ERROR_SHARING_VIOLATION && hwnd_ != nullptr) {
        SetTimer(hwnd_, kClaimRetryTimer, kClaimRetryMs, nullptr);
      }
      return {nullptr, true};
    }
  }
  // The device opened, so a later failure is news again, even with the same error code.
  failures_.erase(key.path);
  return {std::make_shared<WinHidDevice>(system_, path, *description, claim), true};
}

void WinHidController::reportUnavailable(const std::string& path, DWORD error) {
  // Once per device and cause: every refresh tries the device again.
  const auto told = failures_.find(path);
  // A device in use gives error 32 at each retry, once a second, but is told only the first time;
  // if the error then changes to 5, that is told too.
  if (told != failures_.end() && told->second == error) return;
  failures_[path] = error;
  if (sink_ == nullptr) return;
  sink_->HIDDeviceUnavailable(
      path, error == ERROR_SHARING_VIOLATION ? HidUnavailable::InUse : HidUnavailable::Failed,
      static_cast<long>(error));
}

void WinHidController::retireDevice(const HidDevicePtr& device) {
  const auto gone = std::static_pointer_cast<WinHidDevice>(device);
  gone->markGone();
  gone->claimed = false;
  for (const auto& reader : readers_) {
    // Only signals. The thread may be waiting in SendMessage for this very thread, so waiting for
    // it here could block both; reapReaders collects it later.
    if (reader->device == gone) reader->stop();
  }
}

// Drops the readers that were told to stop and whose threads have ended. With `wait` false, one
// still running is left for a later refresh. A reader whose device failed stays in the list until
// stop() is called on it.
void WinHidController::reapReaders(bool wait) {
  for (auto it = readers_.begin(); it != readers_.end();) {
    InputReader& reader = **it;
    if (!reader.stopping) {
      ++it;
      continue;
    }
    if (wait) {
      // The reader may be inside SendMessage to this thread: take sent
      // messages while waiting, or neither side would move.
      while (MsgWaitForMultipleObjects(1, &reader.thread, FALSE, INFINITE, QS_SENDMESSAGE) !=
             WAIT_OBJECT_0) {
        MSG msg;
        // PeekMessageW itself runs the sent messages that are pending, so `msg` is not used;
        // posted messages stay in the queue.
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
      }
    } else if (WaitForSingleObject(reader.thread, 0) != WAIT_OBJECT_0) {
      ++it;
      continue;
    }
    it = readers_.erase(it);
  }
}

// One plug or unplug can bring several broadcasts; while a refresh is queued, further ones add
// nothing. Changes before start() are ignored because the first refresh lists everything present
// anyway.
void WinHidController::queueRefresh() {
  if (!started_ || refreshQueued_) return;
  refreshQueued_ = true;
  PostMessageW(hwnd_, kRefreshMessage, 0, 0);
}

void WinHidController::refresh(bool startUp) {
  list_.refresh(startUp);
  // After the list's refresh, so that readers stopped during it can be collected in the same pass
  // if their threads have already ended.
  reapReaders(false);
}

void WinHidController::deliverInput(InputReader* reader, DWORD length) {
  // A report may have been sent just before its reader was stopped; it is dropped here.
  if (reader->stopping || sink_ == nullptr || length == 0) return;
  // The span points into the reader's own buffer. The thread waits in SendMessage and cannot
  // overwrite it, but the sink must copy what it wants to keep. A 9-byte report goes on as its ID
  // and 8 data bytes.
  const std::span<const std::uint8_t> report(reader->buffer.data(),
                                             std::min<std::size_t>(length, reader->buffer.size()));
  sink_->HIDDeviceData(reader->device, report[0], report.subspan(1));
}

LRESULT WinHidController::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DEVICECHANGE:
      if (wParam == DBT_DEVNODES_CHANGED || wParam == DBT_DEVICEARRIVAL ||
          wParam == DBT_DEVICEREMOVECOMPLETE) {
        queueRefresh();
      }
      return TRUE;
    case WM_TIMER:
      if (wParam == kClaimRetryTimer) {
        // Makes the timer fire once. If the instrument is still held, openDevice sets it again
        // during the refresh.
        KillTimer(hwnd_, kClaimRetryTimer);
        queueRefresh();
      }
      return 0;
    case kRefreshMessage:
      // Cleared before the refresh, so a change that arrives while it runs queues another one
      // instead of being lost.
      refreshQueued_ = false;
      guarded(nullptr, [this] { refresh(false); });
      return 0;
    case kInputMessage:
      guarded(nullptr, [this, wParam, lParam] {
        // The raw pointer is valid because the sending thread holds the reader and waits for this
        // message to return.
        deliverInput(reinterpret_cast<InputReader*>(wParam), static_cast<DWORD>(lParam));
      });
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, message, wParam, lParam);
}

}  // namespace hidflash::win
