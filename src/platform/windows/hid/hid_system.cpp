/*
 * Finds the HID and SetupAPI functions at run time and puts listing, describing, feature transfers
 * and input reading on top of them. The constructor fills the function pointers and sums them up
 * in one flag; apart from presentPaths, the methods do not look at that flag, so callers ask
 * available() first. Paths from presentPaths are what describe and the two open methods take. A
 * transfer handle belongs to the caller until close(), while an input stream owns its file and
 * event handles itself.
 */
#include "platform/windows/hid/hid_system.h"

#include <hidsdi.h>
#include <setupapi.h>

#include "platform/windows/system_library.h"

namespace hidflash::win {

namespace {

// Success is a nonzero code for the HidP functions, so a test against zero would take it for a
// failure.
constexpr NTSTATUS kHidpStatusSuccess = 0x00110000;

// Owns both handles. The one event serves every read, so only one read may be pending at a time,
// and the reading thread must be done before the stream is destroyed.
class OverlappedInput : public InputStream {
 public:
  OverlappedInput(HANDLE file, HANDLE event) : file_(file), event_(event) {}
  ~OverlappedInput() override {
    CloseHandle(file_);
    CloseHandle(event_);
  }
  OverlappedInput(const OverlappedInput&) = delete;
  OverlappedInput& operator=(const OverlappedInput&) = delete;

  std::size_t read(std::span<std::uint8_t> buffer, HANDLE stop) override {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event_;
    ResetEvent(event_);
    DWORD length = 0;
    // A read that completes at once also signals the event, so it takes the same way through the
    // wait as a pending one. The byte count is left out here because GetOverlappedResult supplies
    // it for both.
    if (!ReadFile(file_, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
      return 0;  // the device is gone
    }
    const HANDLE events[] = {event_, stop};
    // The read's event comes first in the array: if a report and the stop are both there, the wait
    // returns WAIT_OBJECT_0 and the report wins. The caller has to check its own stop flag before
    // using it.
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CancelIoEx(file_, &overlapped);
      // CancelIoEx only asks for the cancellation. Waiting with TRUE keeps the OVERLAPPED on this
      // stack frame, and the caller's buffer, in place until the system has finished with them;
      // returning earlier would let it write into dead memory.
      GetOverlappedResult(file_, &overlapped, &length, TRUE);
      return 0;
    }
    // The event has already been signalled, so no wait is needed. A device unplugged during the
    // read shows up here as a failure and ends the stream with 0.
    if (!GetOverlappedResult(file_, &overlapped, &length, FALSE)) return 0;
    return length;
  }

 private:
  HANDLE file_;
  HANDLE event_;
};

class SystemHid : public HidSystem {
 public:
  SystemHid() {
    hid_ = loadSystemLibrary(L"hid.dll");
    setupapi_ = loadSystemLibrary(L"setupapi.dll");
    getHidGuid_ = procedure<decltype(getHidGuid_)>(hid_, "HidD_GetHidGuid");
    getAttributes_ = procedure<decltype(getAttributes_)>(hid_, "HidD_GetAttributes");
    getPreparsedData_ = procedure<decltype(getPreparsedData_)>(hid_, "HidD_GetPreparsedData");
    freePreparsedData_ = procedure<decltype(freePreparsedData_)>(hid_, "HidD_FreePreparsedData");
    getCaps_ = procedure<decltype(getCaps_)>(hid_, "HidP_GetCaps");
    setFeature_ = procedure<decltype(setFeature_)>(hid_, "HidD_SetFeature");
    getFeature_ = procedure<decltype(getFeature_)>(hid_, "HidD_GetFeature");
    getClassDevs_ = procedure<decltype(getClassDevs_)>(setupapi_, "SetupDiGetClassDevsW");
    enumInterfaces_ =
        procedure<decltype(enumInterfaces_)>(setupapi_, "SetupDiEnumDeviceInterfaces");
    interfaceDetail_ =
        procedure<decltype(interfaceDetail_)>(setupapi_, "SetupDiGetDeviceInterfaceDetailW");
    destroyList_ = procedure<decltype(destroyList_)>(setupapi_, "SetupDiDestroyDeviceInfoList");
    // All or nothing: one absent function makes the whole layer unavailable, so the methods need
    // no null check of their own. The GUID stays zero in that case.
    available_ = getHidGuid_ && getAttributes_ && getPreparsedData_ && freePreparsedData_ &&
                 getCaps_ && setFeature_ && getFeature_ && getClassDevs_ && enumInterfaces_ &&
                 interfaceDetail_ && destroyList_;
    if (available_) getHidGuid_(&hidGuid_);
  }
  // The function pointers lead into these libraries, so whoever still holds a device handle to
  // transfer on must also keep this object alive.
  ~SystemHid() override {
    if (hid_ != nullptr) FreeLibrary(hid_);
    if (setupapi_ != nullptr) FreeLibrary(setupapi_);
  }
  SystemHid(const SystemHid&) = delete;
  SystemHid& operator=(const SystemHid&) = delete;

  [[nodiscard]] bool available() const override { return available_; }
  [[nodiscard]] GUID interfaceClass() const override { return hidGuid_; }

  std::vector<std::wstring> presentPaths() override {
    std::vector<std::wstring> paths;
    if (!available_) return paths;
    const HDEVINFO set =
        getClassDevs_(&hidGuid_, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    for (DWORD index = 0;; ++index) {
      SP_DEVICE_INTERFACE_DATA data{};
      data.cbSize = sizeof(data);
      // Enumeration has no count; the index runs until the call fails, which is how SetupAPI
      // reports the end of the list.
      if (!enumInterfaces_(set, nullptr, &hidGuid_, index, &data)) break;
      DWORD required = 0;
      // This call is meant to fail: without a buffer it only reports the size the record needs,
      // its path included.
      interfaceDetail_(set, &data, nullptr, 0, &required, nullptr);
      if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
      // The detail record is variable-sized; keep it in aligned storage.
      std::vector<DWORD> storage((required + sizeof(DWORD) - 1) / sizeof(DWORD) + 1);
      // With 170 bytes required, the storage is (170 + 3) / 4 + 1 = 44 DWORDs, or 176 bytes:
      // rounded up, plus one spare.
      auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
      // The size of the fixed structure, not of the allocation; SetupAPI rejects the call with any
      // other value. The real buffer size goes in as `required`.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      if (!interfaceDetail_(set, &data, detail, required, nullptr, nullptr)) continue;
      paths.emplace_back(detail->DevicePath);
    }
    destroyList_(set);
    return paths;
  }

  // Only a failed open gives nullopt. If a query fails on the open handle, its fields keep their
  // defaults and the description is still returned, so a length of 0 can also mean that the
  // capabilities could not be read.
  std::optional<Description> describe(const std::wstring& path) override {
    // No access rights: enough for attributes and capabilities, and allowed
    // for devices the system holds exclusively (keyboards, mice).
    const HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    Description description;
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof(attributes);
    if (getAttributes_(handle, &attributes)) {
      description.ids.vendorId = attributes.VendorID;
      description.ids.productId = attributes.ProductID;
    }
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (getPreparsedData_(handle, &preparsed)) {
      HIDP_CAPS caps{};
      if (getCaps_(preparsed, &caps) == kHidpStatusSuccess) {
        description.featureLength = caps.FeatureReportByteLength;
        description.inputLength = caps.InputReportByteLength;
      }
      // HID.dll allocated this block, so it is released whether or not the capabilities could be
      // read from it.
      freePreparsedData_(preparsed);
    }
    CloseHandle(handle);
    return description;
  }

  HANDLE openForTransfers(const std::wstring& path) override {
    // Shares reading only: no other handle may write to the device while
    // this one is open, and none that writes may be open already (that
    // fails with ERROR_SHARING_VIOLATION). Reading stays shared for the
    // input reader's own handle, and for the handles without access rights
    // every program lists devices with.
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  }
  // The first byte of the span is the report ID, here and in getFeature, where the caller sets it
  // before the call and the reply overwrites the buffer. The handle is synchronous, so both calls
  // block until the transfer ends.
  bool setFeature(HANDLE device, std::span<std::uint8_t> report) override {
    return setFeature_(device, report.data(), static_cast<ULONG>(report.size())) != FALSE;
  }
  bool getFeature(HANDLE device, std::span<std::uint8_t> report) override {
    return getFeature_(device, report.data(), static_cast<ULONG>(report.size())) != FALSE;
  }
  void close(HANDLE device) override { CloseHandle(device); }

  // Needs a handle of its own, because overlapped mode is fixed when a handle is opened and the
  // transfer handle is synchronous. FILE_SHARE_WRITE is required: the transfer handle has write
  // access, and without this flag opening beside it would fail with a sharing violation. Asking
  // for reading only fits what that handle shares in turn.
  std::unique_ptr<InputStream> openInput(const std::wstring& path) override {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
      // No stream owns the file yet, so it has to be closed by hand on this path.
      CloseHandle(file);
      return nullptr;
    }
    return std::make_unique<OverlappedInput>(file, event);
  }

 private:
  HMODULE hid_ = nullptr;
  HMODULE setupapi_ = nullptr;
  bool available_ = false;
  GUID hidGuid_{};

  // The constructor casts each looked-up address to the type declared here. Nothing checks these
  // signatures against the DLLs, so a wrong parameter or calling convention would only show when
  // the function is called.
  void(WINAPI* getHidGuid_)(LPGUID) = nullptr;
  BOOLEAN(WINAPI* getAttributes_)(HANDLE, PHIDD_ATTRIBUTES) = nullptr;
  BOOLEAN(WINAPI* getPreparsedData_)(HANDLE, PHIDP_PREPARSED_DATA*) = nullptr;
  BOOLEAN(WINAPI* freePreparsedData_)(PHIDP_PREPARSED_DATA) = nullptr;
  NTSTATUS(WINAPI* getCaps_)(PHIDP_PREPARSED_DATA, PHIDP_CAPS) = nullptr;
  BOOLEAN(WINAPI* setFeature_)(HANDLE, PVOID, ULONG) = nullptr;
  BOOLEAN(WINAPI* getFeature_)(HANDLE, PVOID, ULONG) = nullptr;
  HDEVINFO(WINAPI* getClassDevs_)(const GUID*, PCWSTR, HWND, DWORD) = nullptr;
  BOOL(WINAPI* enumInterfaces_)
  (HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD, PSP_DEVICE_INTERFACE_DATA) = nullptr;
  BOOL(WINAPI* interfaceDetail_)
  (HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_W, DWORD, PDWORD,
   PSP_DEVINFO_DATA) = nullptr;
  BOOL(WINAPI* destroyList_)(HDEVINFO) = nullptr;
};

}  // namespace

std::unique_ptr<HidSystem> systemHidLayer() { return std::make_unique<SystemHid>(); }

}  // namespace hidflash::win
