// The Linux HID controller: libudev lists the hidraw nodes, with their USB
// identifiers, and reports those that come and go. Only the instrument's
// nodes are opened: read-write, locked against other copies of the tool
// (flock) for as long as they are listed, and driven with the hidraw ioctls
// (feature reports) and poll + read (input reports). Other nodes are listed
// but never opened. When the system cannot list HID devices at all (no udev
// context), it lists nothing and fires no event.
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
#include "platform/linux/hid/hidraw_system.h"

namespace hidflash::lin {

struct LinuxHidOptions {
  // The system calls and udev behind the controller; empty: the machine's.
  std::shared_ptr<HidSystem> system;
  // Where the kernel publishes each hidraw node's report descriptor
  // (<dir>/hidrawN/device/report_descriptor).
  std::string sysfsHidraw = "/sys/class/hidraw";
  // Receives each diagnostic line (no newline); empty: written to stderr.
  std::function<void(const std::string&)> log;
  // How often the list is refreshed while an instrument is claimed by
  // another copy of the tool, to take it once that copy lets go.
  int claimRetryMs = 1000;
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
  // Does nothing when the system is unavailable or when already started.
  void start();

  // The system can list HID devices.
  [[nodiscard]] bool available() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hidflash::lin
