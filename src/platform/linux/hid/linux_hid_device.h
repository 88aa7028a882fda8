// One hidraw node, opened through hidapi.
#pragma once

#include <memory>
#include <string>

#include "platform/hid.h"
#include "platform/linux/hid/input_reader.h"
#include "platform/linux/hid/report_descriptor.h"
#include "platform/linux/hid/system_libraries.h"

namespace hidflash {

class LinuxHidDevice : public HidDevice {
 public:
  // Takes ownership of the open `handle`.
  LinuxHidDevice(std::shared_ptr<const HidApi> api, hid_device* handle, std::string path,
                 HidAttributes ids, ReportDescriptorSummary descriptor);
  ~LinuxHidDevice() override;

  [[nodiscard]] HidAttributes attributes() const override { return ids_; }
  [[nodiscard]] std::string path() const override { return path_; }
  [[nodiscard]] std::size_t featureReportLength() override {
    return descriptor_.featureReportLength;
  }
  bool setFeature(std::span<const std::uint8_t> report) override;
  bool getFeature(std::span<std::uint8_t> report) override;

  [[nodiscard]] bool usesReportIds() const { return descriptor_.usesReportIds; }
  [[nodiscard]] bool claimed() const { return reader_ != nullptr; }
  [[nodiscard]] bool vanished() const { return handle_ == nullptr; }

  // Opens a second handle for the reader thread and starts it. False when the
  // node cannot be opened again or the device has vanished.
  bool startReader(InputReader::Post post, InputReader::Handler handler, int readTimeoutMs);
  // Stops the reader thread, if any. Called on the UI thread.
  void stopReader() { reader_.reset(); }
  // The node is gone: stop reading and close it. The object stays valid for
  // whoever holds it; its transfers fail from now on.
  void vanish();

 private:
  std::shared_ptr<const HidApi> api_;
  hid_device* handle_;
  std::string path_;
  HidAttributes ids_;
  ReportDescriptorSummary descriptor_;
  std::unique_ptr<InputReader> reader_;
};

}  // namespace hidflash
