// One HID device on Windows, as the controller lists it: its description
// (attributes and report lengths) read when it was listed, and a handle for
// feature transfers opened on the first transfer (or at once for the
// instrument, whose handle is the tool's claim). A failed transfer closes the
// handle, so the next one opens the device again.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/hid.h"
#include "platform/windows/hid/hid_system.h"
#include "platform/windows/wide.h"

namespace hidflash::win {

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
  bool setFeature(std::span<const std::uint8_t> report) override;

  // Read into a buffer of the device's length; only a report at least as long
  // as the caller's span counts, and only the span's length is copied back.
  bool getFeature(std::span<std::uint8_t> report) override;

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
  HANDLE transferHandle();
  void closeTransfers();

  std::shared_ptr<HidSystem> system_;
  std::wstring path_;
  HidSystem::Description description_;
  HANDLE transfer_ = INVALID_HANDLE_VALUE;
  // Why the last attempt to open the device for transfers failed.
  DWORD openError_ = 0;
  bool gone_ = false;
};

}  // namespace hidflash::win
