// The Linux HID controller: hidapi's hidraw back end lists, opens and talks
// to the devices; a udev monitor on the "hidraw" subsystem reports nodes that
// come and go. Both libraries are loaded by name when the controller is
// created; without them it lists nothing and fires no event.
//
// Every call and every event happens on the thread that owns the controller
// (the UI thread). A claimed device has a reader thread that hands its input
// reports to that thread and waits until HIDDeviceData has run.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "platform/hid.h"

namespace hidflash {

struct LinuxHidOptions {
  std::string hidapiLibrary = "libhidapi-hidraw.so.0";
  std::string udevLibrary = "libudev.so.1";
  // Where the kernel publishes each hidraw node's report descriptor
  // (<dir>/hidrawN/device/report_descriptor).
  std::string sysfsHidraw = "/sys/class/hidraw";
  // Receives each diagnostic line (no newline); empty: written to stderr.
  std::function<void(const std::string&)> log;
  // How long a reader thread waits for input before it looks whether it
  // should stop; bounds how long stopping a reader can take.
  int readTimeoutMs = 100;
};

class LinuxHidController : public QObject, public HidController {
  Q_OBJECT

 public:
  explicit LinuxHidController(QObject* parent = nullptr);
  explicit LinuxHidController(LinuxHidOptions options, QObject* parent = nullptr);
  ~LinuxHidController() override;

  // HidController.
  void setEventSink(HidEvents* sink) override;
  void enumerate(const EnumerateFn& visit) override;
  bool checkOut(const HidDevicePtr& device) override;

  // Starts watching for hidraw nodes and queues the start-up pass on the
  // event loop: an arrival for each device present, then one device change.
  // Does nothing when the libraries are missing or when already started.
  void start();

  // Both libraries were loaded.
  [[nodiscard]] bool available() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hidflash
