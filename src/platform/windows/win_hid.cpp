#include "platform/windows/win_hid.h"

#include <dbt.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "platform/transfer_log.h"
#include "platform/windows/error_box.h"
#include "platform/windows/transfer_wait.h"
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

// The developer log of feature transfers: off unless the environment has
// HIDFLASH_DEBUG=1 when the program starts; its lines go to
// OutputDebugStringW (a debugger, DebugView, or Wine's WINEDEBUG=+debugstr).
bool developerLog() {
  static const bool on = [] {
    wchar_t value[8] = {};
    const DWORD n = GetEnvironmentVariableW(L"HIDFLASH_DEBUG", value, 8);
    return n == 1 && value[0] == L'1';
  }();
  return on;
}

// The cause of a failed transfer: GetLastError, its number and its text.
std::string failureCause(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n != 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  std::string cause = narrow(message);
  if (!cause.empty()) cause += ", ";
  return cause + "error " + std::to_string(error);
}

void logTransfer(bool set, bool ok, std::span<const std::uint8_t> report, DWORD error) {
  if (!developerLog()) return;
  const std::string line =
      transferLine(set, ok, report, ok ? std::string() : failureCause(error)) + "\n";
  OutputDebugStringW(widen(line).c_str());
}
}  // namespace

class WinHidDevice : public HidDevice {
 public:
  // `transfer`: the device's handle for transfers when it is already open
  // (the instrument's claim), else INVALID_HANDLE_VALUE.
  WinHidDevice(std::shared_ptr<HidSystem> system, std::wstring path,
               const HidSystem::Description& description, HANDLE transfer)
      : system_(std::move(system)),
        path_(std::move(path)),
        description_(description),
        transfer_(transfer) {}
  ~WinHidDevice() override { closeTransfers(); }
  WinHidDevice(const WinHidDevice&) = delete;
  WinHidDevice& operator=(const WinHidDevice&) = delete;

  [[nodiscard]] HidAttributes attributes() const override { return description_.ids; }
  [[nodiscard]] std::string path() const override { return narrow(path_); }
  [[nodiscard]] std::size_t featureReportLength() override { return description_.featureLength; }

  // Windows wants the buffer to hold FeatureReportByteLength bytes, report ID
  // included. The report goes out from a buffer of our own of that length,
  // padded with zeros or cut: the caller's span is never read past its end.
  bool setFeature(std::span<const std::uint8_t> report) override {
    if (report.empty()) return false;
    const HANDLE handle = transferHandle();
    if (handle == INVALID_HANDLE_VALUE) {
      logTransfer(true, false, report, openError_);
      return false;
    }
    std::vector<std::uint8_t> buffer(transferLength(report.size()), 0);
    std::memcpy(buffer.data(), report.data(), std::min(buffer.size(), report.size()));
    const bool ok = runTransfer([&] { return system_->setFeature(handle, buffer); });
    logTransfer(true, ok, report, ok ? 0 : GetLastError());
    if (ok) return true;
    closeTransfers();
    return false;
  }

  // Read into a buffer of the device's length; only a report at least as long
  // as the caller's span counts, and only the span's length is copied back.
  bool getFeature(std::span<std::uint8_t> report) override {
    if (report.empty()) return false;
    const HANDLE handle = transferHandle();
    if (handle == INVALID_HANDLE_VALUE) {
      logTransfer(false, false, report, openError_);
      return false;
    }
    std::vector<std::uint8_t> buffer(transferLength(report.size()), 0);
    buffer[0] = report[0];
    if (!runTransfer([&] { return system_->getFeature(handle, buffer); })) {
      logTransfer(false, false, report, GetLastError());
      closeTransfers();
      return false;
    }
    if (buffer.size() < report.size()) {
      logTransfer(false, false, report, ERROR_INVALID_USER_BUFFER);
      return false;
    }
    std::memcpy(report.data(), buffer.data(), report.size());
    logTransfer(false, true, report, 0);
    return true;
  }

  [[nodiscard]] const std::wstring& widePath() const { return path_; }
  [[nodiscard]] std::size_t inputLength() const { return description_.inputLength; }
  bool claimed = false;

  // The device left the system: every later transfer fails.
  void markGone() {
    gone_ = true;
    closeTransfers();
  }

 private:
  [[nodiscard]] std::size_t transferLength(std::size_t requested) const {
    return description_.featureLength != 0 ? description_.featureLength : requested;
  }
  // Opened on the first transfer; a failed transfer closes it, so the next
  // one reopens the device (it may have been unplugged and plugged back in
  // between two refreshes, under the same path).
  HANDLE transferHandle() {
    if (gone_) {
      openError_ = ERROR_DEVICE_NOT_CONNECTED;
      return INVALID_HANDLE_VALUE;
    }
    if (transfer_ == INVALID_HANDLE_VALUE) {
      transfer_ = system_->openForTransfers(path_);
      if (transfer_ == INVALID_HANDLE_VALUE) openError_ = GetLastError();
    }
    return transfer_;
  }
  void closeTransfers() {
    if (transfer_ != INVALID_HANDLE_VALUE) system_->close(transfer_);
    transfer_ = INVALID_HANDLE_VALUE;
  }

  std::shared_ptr<HidSystem> system_;
  std::wstring path_;
  HidSystem::Description description_;
  HANDLE transfer_ = INVALID_HANDLE_VALUE;
  // Why the last attempt to open the device for transfers failed.
  DWORD openError_ = 0;
  bool gone_ = false;
};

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

  void stop() {
    stopping = true;
    SetEvent(stopEvent);
  }

  void run() {
    for (;;) {
      const std::size_t length = stream->read(buffer, stopEvent);
      if (length == 0 || stopping) return;
      // Returns when the UI thread has run the handler.
      SendMessageW(target, WinHidController::kInputMessage, reinterpret_cast<WPARAM>(this),
                   static_cast<LPARAM>(length));
    }
  }

  static DWORD WINAPI main(void* param) {
    auto* handOver = static_cast<std::shared_ptr<InputReader>*>(param);
    const std::shared_ptr<InputReader> self = std::move(*handOver);
    delete handOver;
    self->run();
    return 0;
  }
};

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

bool WinHidController::checkOut(const HidDevicePtr& device) {
  const HidDevicePtr listed = list_.find(device.get());
  if (listed == nullptr) return false;
  const auto target = std::static_pointer_cast<WinHidDevice>(listed);
  if (target->claimed) return true;
  target->claimed = true;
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
  HANDLE claim = INVALID_HANDLE_VALUE;
  if (isInstrument(description->ids)) {
    // The claim: the instrument's handle for transfers is opened now and
    // kept while it is listed; it lets no other program open the device
    // for writing, so a second copy of the tool finds it taken and leaves
    // it alone.
    claim = system_->openForTransfers(path);
    if (claim == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      reportUnavailable(key.path, error);
      if (error == ERROR_SHARING_VIOLATION && hwnd_ != nullptr) {
        SetTimer(hwnd_, kClaimRetryTimer, kClaimRetryMs, nullptr);
      }
      return {nullptr, true};
    }
  }
  failures_.erase(key.path);
  return {std::make_shared<WinHidDevice>(system_, path, *description, claim), true};
}

void WinHidController::reportUnavailable(const std::string& path, DWORD error) {
  // Once per device and cause: every refresh tries the device again.
  const auto told = failures_.find(path);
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
    if (reader->device == gone) reader->stop();
  }
}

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
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
      }
    } else if (WaitForSingleObject(reader.thread, 0) != WAIT_OBJECT_0) {
      ++it;
      continue;
    }
    it = readers_.erase(it);
  }
}

void WinHidController::queueRefresh() {
  if (!started_ || refreshQueued_) return;
  refreshQueued_ = true;
  PostMessageW(hwnd_, kRefreshMessage, 0, 0);
}

void WinHidController::refresh(bool startUp) {
  list_.refresh(startUp);
  reapReaders(false);
}

void WinHidController::deliverInput(InputReader* reader, DWORD length) {
  if (reader->stopping || sink_ == nullptr || length == 0) return;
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
        KillTimer(hwnd_, kClaimRetryTimer);
        queueRefresh();
      }
      return 0;
    case kRefreshMessage:
      refreshQueued_ = false;
      guarded(nullptr, [this] { refresh(false); });
      return 0;
    case kInputMessage:
      guarded(nullptr, [this, wParam, lParam] {
        deliverInput(reinterpret_cast<InputReader*>(wParam), static_cast<DWORD>(lParam));
      });
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, message, wParam, lParam);
}

}  // namespace hidflash::win
