#include "platform/windows/win_hid.h"

#include <dbt.h>
#include <hidsdi.h>
#include <setupapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/windows/error_box.h"
#include "platform/windows/wide.h"

namespace hidflash::win {

namespace {

constexpr wchar_t kWindowClass[] = L"hidflash.hid";
constexpr NTSTATUS kHidpStatusSuccess = 0x00110000;

// GetProcAddress gives a generic function pointer; the detour through
// void(*)() is the sanctioned way to cast it to the real signature.
template <typename Fn>
Fn procedure(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

HMODULE loadSystemLibrary(const wchar_t* name) {
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  const std::wstring path = std::wstring(system, length) + L"\\" + name;
  return LoadLibraryW(path.c_str());
}

}  // namespace

struct HidApi {
  HMODULE hid = nullptr;
  HMODULE setupapi = nullptr;

  void(WINAPI* GetHidGuid)(LPGUID) = nullptr;
  BOOLEAN(WINAPI* GetAttributes)(HANDLE, PHIDD_ATTRIBUTES) = nullptr;
  BOOLEAN(WINAPI* GetPreparsedData)(HANDLE, PHIDP_PREPARSED_DATA*) = nullptr;
  BOOLEAN(WINAPI* FreePreparsedData)(PHIDP_PREPARSED_DATA) = nullptr;
  NTSTATUS(WINAPI* GetCaps)(PHIDP_PREPARSED_DATA, PHIDP_CAPS) = nullptr;
  BOOLEAN(WINAPI* SetFeature)(HANDLE, PVOID, ULONG) = nullptr;
  BOOLEAN(WINAPI* GetFeature)(HANDLE, PVOID, ULONG) = nullptr;

  HDEVINFO(WINAPI* GetClassDevs)(const GUID*, PCWSTR, HWND, DWORD) = nullptr;
  BOOL(WINAPI* EnumDeviceInterfaces)
  (HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD, PSP_DEVICE_INTERFACE_DATA) = nullptr;
  BOOL(WINAPI* GetDeviceInterfaceDetail)
  (HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_W, DWORD, PDWORD,
   PSP_DEVINFO_DATA) = nullptr;
  BOOL(WINAPI* DestroyDeviceInfoList)(HDEVINFO) = nullptr;

  GUID hidGuid{};
  bool ok = false;

  HidApi() {
    hid = loadSystemLibrary(L"hid.dll");
    setupapi = loadSystemLibrary(L"setupapi.dll");
    GetHidGuid = procedure<decltype(GetHidGuid)>(hid, "HidD_GetHidGuid");
    GetAttributes = procedure<decltype(GetAttributes)>(hid, "HidD_GetAttributes");
    GetPreparsedData = procedure<decltype(GetPreparsedData)>(hid, "HidD_GetPreparsedData");
    FreePreparsedData = procedure<decltype(FreePreparsedData)>(hid, "HidD_FreePreparsedData");
    GetCaps = procedure<decltype(GetCaps)>(hid, "HidP_GetCaps");
    SetFeature = procedure<decltype(SetFeature)>(hid, "HidD_SetFeature");
    GetFeature = procedure<decltype(GetFeature)>(hid, "HidD_GetFeature");
    GetClassDevs = procedure<decltype(GetClassDevs)>(setupapi, "SetupDiGetClassDevsW");
    EnumDeviceInterfaces =
        procedure<decltype(EnumDeviceInterfaces)>(setupapi, "SetupDiEnumDeviceInterfaces");
    GetDeviceInterfaceDetail =
        procedure<decltype(GetDeviceInterfaceDetail)>(setupapi, "SetupDiGetDeviceInterfaceDetailW");
    DestroyDeviceInfoList =
        procedure<decltype(DestroyDeviceInfoList)>(setupapi, "SetupDiDestroyDeviceInfoList");
    ok = GetHidGuid && GetAttributes && GetPreparsedData && FreePreparsedData && GetCaps &&
         SetFeature && GetFeature && GetClassDevs && EnumDeviceInterfaces &&
         GetDeviceInterfaceDetail && DestroyDeviceInfoList;
    if (ok) GetHidGuid(&hidGuid);
  }
  ~HidApi() {
    if (hid != nullptr) FreeLibrary(hid);
    if (setupapi != nullptr) FreeLibrary(setupapi);
  }
  HidApi(const HidApi&) = delete;
  HidApi& operator=(const HidApi&) = delete;
};

class WinHidDevice : public HidDevice {
 public:
  WinHidDevice(const HidApi& api, std::wstring path, HidAttributes ids, std::size_t featureLength,
               std::size_t inputLength)
      : api_(api),
        path_(std::move(path)),
        ids_(ids),
        featureLength_(featureLength),
        inputLength_(inputLength) {}
  ~WinHidDevice() override { closeTransfers(); }

  [[nodiscard]] HidAttributes attributes() const override { return ids_; }
  [[nodiscard]] std::string path() const override { return narrow(path_); }
  [[nodiscard]] std::size_t featureReportLength() override { return featureLength_; }

  // Windows wants the buffer to hold at least FeatureReportByteLength bytes,
  // report ID included. The report goes out padded with zeros or cut to
  // that length, from a buffer of our own: the caller's span is never read
  // or written past its end.
  bool setFeature(std::span<const std::uint8_t> report) override {
    const HANDLE handle = transferHandle();
    if (handle == INVALID_HANDLE_VALUE || report.empty()) return false;
    std::vector<std::uint8_t> buffer(featureLength_ != 0 ? featureLength_ : report.size(), 0);
    std::memcpy(buffer.data(), report.data(), std::min(buffer.size(), report.size()));
    if (api_.SetFeature(handle, buffer.data(), static_cast<ULONG>(buffer.size()))) return true;
    closeTransfers();
    return false;
  }

  bool getFeature(std::span<std::uint8_t> report) override {
    const HANDLE handle = transferHandle();
    if (handle == INVALID_HANDLE_VALUE || report.empty()) return false;
    std::vector<std::uint8_t> buffer(featureLength_ != 0 ? featureLength_ : report.size(), 0);
    buffer[0] = report[0];
    if (!api_.GetFeature(handle, buffer.data(), static_cast<ULONG>(buffer.size()))) {
      closeTransfers();
      return false;
    }
    // A report shorter than the caller's buffer is not a whole report.
    if (buffer.size() < report.size()) return false;
    std::memcpy(report.data(), buffer.data(), report.size());
    return true;
  }

  [[nodiscard]] const std::wstring& widePath() const { return path_; }
  [[nodiscard]] std::size_t inputLength() const { return inputLength_; }
  bool claimed = false;

  // The device left the system: every later transfer fails.
  void markGone() {
    gone_ = true;
    closeTransfers();
  }

 private:
  // Opened on the first transfer; a failed transfer closes it, so the next
  // one reopens the device (it may have been unplugged and plugged back in
  // between two refreshes, under the same path).
  HANDLE transferHandle() {
    if (gone_) return INVALID_HANDLE_VALUE;
    if (transfer_ == INVALID_HANDLE_VALUE) {
      transfer_ =
          CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    return transfer_;
  }
  void closeTransfers() {
    if (transfer_ != INVALID_HANDLE_VALUE) CloseHandle(transfer_);
    transfer_ = INVALID_HANDLE_VALUE;
  }

  const HidApi& api_;
  std::wstring path_;
  HidAttributes ids_;
  std::size_t featureLength_;
  std::size_t inputLength_;
  HANDLE transfer_ = INVALID_HANDLE_VALUE;
  bool gone_ = false;
};

// The reader of one claimed device's input reports. The thread keeps the
// reader alive while it runs; the controller stops it by event and collects
// the thread later, so the UI thread never blocks on a reader that is itself
// waiting for the UI thread.
struct InputReader {
  std::shared_ptr<WinHidDevice> device;
  HWND target = nullptr;
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE stopEvent = nullptr;
  HANDLE readEvent = nullptr;
  HANDLE thread = nullptr;
  std::atomic<bool> stopping{false};
  std::vector<std::uint8_t> buffer;

  ~InputReader() {
    if (thread != nullptr) CloseHandle(thread);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (stopEvent != nullptr) CloseHandle(stopEvent);
    if (readEvent != nullptr) CloseHandle(readEvent);
  }

  void stop() {
    stopping = true;
    SetEvent(stopEvent);
  }

  void run() {
    for (;;) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = readEvent;
      ResetEvent(readEvent);
      DWORD length = 0;
      if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped) &&
          GetLastError() != ERROR_IO_PENDING) {
        return;  // the device is gone
      }
      const HANDLE events[] = {readEvent, stopEvent};
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(file, &overlapped);
        GetOverlappedResult(file, &overlapped, &length, TRUE);
        return;
      }
      if (!GetOverlappedResult(file, &overlapped, &length, FALSE)) return;
      if (stopping) return;
      // Returns when the UI thread has run the handler.
      SendMessageW(target, WinHidController::kInputMessage, reinterpret_cast<WPARAM>(this),
                   static_cast<LPARAM>(length));
    }
  }

  static DWORD WINAPI main(void* param) {
    auto* self = static_cast<std::shared_ptr<InputReader>*>(param);
    const std::shared_ptr<InputReader> keep = std::move(*self);
    delete self;
    keep->run();
    return 0;
  }
};

WinHidController::WinHidController() : api_(std::make_unique<HidApi>()) {
  if (!api_->ok) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &WinHidController::windowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  RegisterClassExW(&wc);
  // Top-level and never shown: broadcasts reach it, the taskbar does not.
  hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                          nullptr, wc.hInstance, this);
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = api_->hidGuid;
  notification_ = RegisterDeviceNotificationW(hwnd_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

WinHidController::~WinHidController() {
  sink_ = nullptr;
  for (const auto& reader : readers_) reader->stop();
  reapReaders(true);
  if (notification_ != nullptr) UnregisterDeviceNotification(notification_);
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  for (const auto& device : listed_) device->markGone();
}

bool WinHidController::available() const { return api_->ok; }

void WinHidController::enumerate(const EnumerateFn& visit) {
  // A copy: a handler may claim devices while we walk the list.
  const std::vector<std::shared_ptr<WinHidDevice>> devices = listed_;
  int index = 0;
  for (const auto& device : devices) {
    if (!visit(device, index++)) break;
  }
}

bool WinHidController::checkOut(const HidDevicePtr& device) {
  auto it = std::find_if(listed_.begin(), listed_.end(),
                         [&device](const auto& d) { return d.get() == device.get(); });
  if (it == listed_.end()) return false;
  const std::shared_ptr<WinHidDevice>& target = *it;
  if (target->claimed) return true;
  target->claimed = true;
  if (target->inputLength() == 0) return true;

  auto reader = std::make_shared<InputReader>();
  reader->device = target;
  reader->target = hwnd_;
  reader->buffer.resize(target->inputLength());
  reader->file =
      CreateFileW(target->widePath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  reader->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  reader->readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (reader->file == INVALID_HANDLE_VALUE || reader->stopEvent == nullptr ||
      reader->readEvent == nullptr) {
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
  if (!api_->ok || started_) return;
  started_ = true;
  refresh(true);
}

std::vector<std::wstring> WinHidController::presentPaths() const {
  std::vector<std::wstring> paths;
  const HDEVINFO set =
      api_->GetClassDevs(&api_->hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return paths;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    if (!api_->EnumDeviceInterfaces(set, nullptr, &api_->hidGuid, index, &data)) break;
    DWORD required = 0;
    api_->GetDeviceInterfaceDetail(set, &data, nullptr, 0, &required, nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
    // The detail record is variable-sized; keep it in suitably aligned storage.
    std::vector<DWORD> storage((required + sizeof(DWORD) - 1) / sizeof(DWORD) + 1);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!api_->GetDeviceInterfaceDetail(set, &data, detail, required, nullptr, nullptr)) continue;
    paths.emplace_back(detail->DevicePath);
  }
  api_->DestroyDeviceInfoList(set);
  return paths;
}

std::shared_ptr<WinHidDevice> WinHidController::open(const std::wstring& path) const {
  // No access rights: enough for attributes and capabilities, and allowed
  // even for devices the system holds exclusively.
  const HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  HIDD_ATTRIBUTES attributes{};
  attributes.Size = sizeof(attributes);
  HidAttributes ids;
  if (api_->GetAttributes(handle, &attributes)) {
    ids.vendorId = attributes.VendorID;
    ids.productId = attributes.ProductID;
  }
  std::size_t featureLength = 0;
  std::size_t inputLength = 0;
  PHIDP_PREPARSED_DATA preparsed = nullptr;
  if (api_->GetPreparsedData(handle, &preparsed)) {
    HIDP_CAPS caps{};
    if (api_->GetCaps(preparsed, &caps) == kHidpStatusSuccess) {
      featureLength = caps.FeatureReportByteLength;
      inputLength = caps.InputReportByteLength;
    }
    api_->FreePreparsedData(preparsed);
  }
  CloseHandle(handle);
  return std::make_shared<WinHidDevice>(*api_, path, ids, featureLength, inputLength);
}

void WinHidController::retire(const std::shared_ptr<WinHidDevice>& device) {
  device->markGone();
  device->claimed = false;
  for (const auto& reader : readers_) {
    if (reader->device == device) reader->stop();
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
  if (refreshing_) {
    refreshAgain_ = true;
    return;
  }
  refreshing_ = true;
  do {
    refreshAgain_ = false;
    const std::vector<std::wstring> present = presentPaths();
    bool changed = false;

    std::vector<std::shared_ptr<WinHidDevice>> vanished;
    for (const auto& device : listed_) {
      if (std::find(present.begin(), present.end(), device->widePath()) == present.end()) {
        vanished.push_back(device);
      }
    }
    for (const auto& device : vanished) {
      std::erase(listed_, device);
      retire(device);
      changed = true;
      if (sink_ != nullptr) sink_->HIDRemoval(device);
    }

    for (const std::wstring& path : present) {
      const bool known = std::any_of(listed_.begin(), listed_.end(),
                                     [&path](const auto& d) { return d->widePath() == path; });
      if (known) continue;
      std::shared_ptr<WinHidDevice> device = open(path);
      bool retry = true;
      while (!device && retry) {
        bool handled = false;
        retry = false;
        if (sink_ != nullptr) sink_->HIDDeviceCreateError(narrow(path), handled, retry);
        // Handled or not, the device is skipped for this refresh; the next
        // refresh tries it again.
        if (retry) device = open(path);
      }
      if (!device) continue;
      listed_.push_back(device);
      changed = true;
      if (sink_ != nullptr) sink_->HIDArrival(device);
    }

    if ((changed || startUp) && sink_ != nullptr) sink_->HIDDeviceChange();
    startUp = false;
  } while (refreshAgain_);
  refreshing_ = false;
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

LRESULT CALLBACK WinHidController::windowProc(HWND hwnd, UINT message, WPARAM wParam,
                                              LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    auto* self = static_cast<WinHidController*>(create->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<WinHidController*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
  return self->handle(message, wParam, lParam);
}

}  // namespace hidflash::win
