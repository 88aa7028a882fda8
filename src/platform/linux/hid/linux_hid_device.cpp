#include "platform/linux/hid/linux_hid_device.h"

namespace hidflash {

LinuxHidDevice::LinuxHidDevice(std::shared_ptr<const HidApi> api, hid_device* handle,
                               std::string path, HidAttributes ids,
                               ReportDescriptorSummary descriptor)
    : api_(std::move(api)),
      handle_(handle),
      path_(std::move(path)),
      ids_(ids),
      descriptor_(descriptor) {}

LinuxHidDevice::~LinuxHidDevice() { vanish(); }

void LinuxHidDevice::vanish() {
  reader_.reset();
  if (handle_ != nullptr) {
    api_->close(handle_);
    handle_ = nullptr;
  }
}

// hidraw's feature ioctls take the whole report with the report ID in byte 0
// (0 for a device without IDs: the kernel then leaves that byte off the wire)
// and return the number of bytes transferred counting that byte, so a
// complete transfer returns the span's length. The kernel never copies more
// than the length it is given, so a longer answer is cut to the span.
bool LinuxHidDevice::setFeature(std::span<const std::uint8_t> report) {
  if (handle_ == nullptr || report.empty()) return false;
  const int n = api_->sendFeatureReport(handle_, report.data(), report.size());
  return n >= 0 && static_cast<std::size_t>(n) >= report.size();
}

bool LinuxHidDevice::getFeature(std::span<std::uint8_t> report) {
  if (handle_ == nullptr || report.empty()) return false;
  const int n = api_->getFeatureReport(handle_, report.data(), report.size());
  return n >= 0 && static_cast<std::size_t>(n) >= report.size();
}

bool LinuxHidDevice::startReader(InputReader::Post post, InputReader::Handler handler,
                                 int readTimeoutMs) {
  if (reader_ != nullptr) return true;
  if (handle_ == nullptr) return false;
  hid_device* own = api_->openPath(path_.c_str());
  if (own == nullptr) return false;
  reader_ =
      std::make_unique<InputReader>(api_, own, std::move(post), std::move(handler), readTimeoutMs);
  return true;
}

}  // namespace hidflash
