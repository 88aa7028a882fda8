// One hidraw node, opened with open(2) and driven with the hidraw ioctls.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/hid.h"
#include "platform/linux/hid/hidraw_system.h"
#include "platform/linux/hid/input_reader.h"
#include "platform/linux/hid/report_descriptor.h"

namespace hidflash::lin {

class LinuxHidDevice : public HidDevice {
 public:
  using Log = std::function<void(const std::string&)>;

  // Takes ownership of the open descriptor `fd` (-1 for a node that is
  // listed but never opened: its transfers fail). `log` receives a line when a
  // transfer fails (once per cause, until a transfer succeeds again).
  LinuxHidDevice(std::shared_ptr<HidSystem> system, int fd, std::string path, HidAttributes ids,
                 ReportDescriptorSummary descriptor, Log log);
  ~LinuxHidDevice() override;

  [[nodiscard]] HidAttributes attributes() const override { return ids_; }
  [[nodiscard]] std::string path() const override { return path_; }
  [[nodiscard]] std::size_t featureReportLength() override {
    return descriptor_.featureReportLength;
  }
  bool setFeature(std::span<const std::uint8_t> report) override;
  bool getFeature(std::span<std::uint8_t> report) override;
  // The whole batch runs on the transfer thread (transfer_wait.h), where its
  // transfers call the ioctls directly: one hand-over for all of them.
  bool runBatch(const std::function<void()>& batch) override;

  [[nodiscard]] bool usesReportIds() const { return descriptor_.usesReportIds; }
  [[nodiscard]] bool claimed() const { return reader_ != nullptr; }
  [[nodiscard]] bool vanished() const { return fd_ < 0; }

  // Opens the node a second time for the reader thread and starts it. False
  // when the node cannot be opened again, no eventfd is left for the
  // reader's stop, or the device has vanished.
  bool startReader(InputReader::Post post, InputReader::Handler handler);
  // Stops the reader thread, if any. Called on the UI thread.
  void stopReader() { reader_.reset(); }
  // The node is gone: stop reading and close it. The object stays valid for
  // whoever holds it; its transfers fail from now on.
  void vanish();

 private:
  // Maps an ioctl's result to success and logs a new cause of failure.
  bool transferred(const char* what, int result, std::size_t wanted);

  std::shared_ptr<HidSystem> system_;
  int fd_;
  std::string path_;
  HidAttributes ids_;
  ReportDescriptorSummary descriptor_;
  Log log_;
  std::string lastFailure_;
  std::unique_ptr<InputReader> reader_;
};

}  // namespace hidflash::lin
