// A HID controller over simulated devices. Plugging and unplugging post a
// refresh to the UI loop, which produces the controller's event sequence:
// removals, arrivals, then one device change. Works on any loop that can post
// a callback to the UI thread (the virtual loop, or Qt's in the demo).
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "platform/device_list.h"
#include "platform/hid.h"

namespace hidflash::sim {

class SimHidController : public HidController, private DeviceBackend {
 public:
  // `post` queues a callback on the UI thread.
  using Post = std::function<void(std::function<void()>)>;
  explicit SimHidController(Post post) : post_(std::move(post)) {}

  // HidController.
  void setEventSink(HidEvents* sink) override {
    sink_ = sink;
    list_.setEventSink(sink);
  }
  void enumerate(const EnumerateFn& visit) override;
  bool checkOut(const HidDevicePtr& device) override;

  // Posts the start-up pass: an arrival for each device present, then one
  // device change.
  void start();

  // Devices are present or not; a change takes effect at the next refresh,
  // which plug() and unplug() post. Plugging a present device or unplugging
  // an absent one does nothing. The instrument's own plugged flag follows.
  void plug(const HidDevicePtr& device);
  void unplug(const HidDevicePtr& device);
  // An input report from a claimed device (ignored for unclaimed ones).
  void inputReport(const HidDevicePtr& device);
  // A device that cannot be opened: its arrival raises HIDDeviceCreateError
  // at each refresh instead, until cleared. When the handler asks for a retry
  // the open is tried again, at most kMaxCreateAttempts times in all.
  void setOpenFails(const HidDevicePtr& device, bool fails);

  [[nodiscard]] bool claimed(const HidDevicePtr& device) const;
  [[nodiscard]] std::vector<HidDevicePtr> listed() const { return list_.devices(); }
  [[nodiscard]] int createErrors() const { return createErrors_; }
  // Create errors the handler left unhandled (the component would raise an
  // error for each).
  [[nodiscard]] int unhandledCreateErrors() const { return unhandledCreateErrors_; }

 private:
  // DeviceBackend: the devices plugged in; one opens unless told to fail.
  std::vector<DeviceKey> presentDevices() override;
  Opened openDevice(const DeviceKey& key) override;
  void retireDevice(const HidDevicePtr& /*device*/) override {}
  void createErrorReported(bool handled) override;

  void setPluggedFlag(const HidDevicePtr& device, bool plugged);

  Post post_;
  HidEvents* sink_ = nullptr;
  std::vector<HidDevicePtr> present_;
  DeviceList list_{*this};
  std::set<const HidDevice*> claimed_;
  std::set<const HidDevice*> openFails_;
  int createErrors_ = 0;
  int unhandledCreateErrors_ = 0;
  bool started_ = false;
};

}  // namespace hidflash::sim
