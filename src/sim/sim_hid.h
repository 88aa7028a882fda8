// A HID controller over simulated devices. Plugging and unplugging post a
// refresh to the UI loop, which produces the controller's event sequence:
// removals, arrivals, then one device change. Works on any loop that can post
// a callback to the UI thread (the virtual loop, or Qt's in the demo).
//
// Like the hidraw and Win32 controllers, it hands out a new device object at
// every plug, with the same simulated device (the "unit": an Instrument, a
// ForeignDevice) behind it. The object of an earlier plug stays dead once its
// plug ended: every transfer on it fails, even after the unit is plugged in
// again. The tool can tell one instrument from another only by its unique ID.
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

  // Units are present or not; a change takes effect at the next refresh,
  // which plug() and unplug() post. Plugging a present unit or unplugging
  // an absent one does nothing. The instrument's own plugged flag follows.
  void plug(const HidDevicePtr& unit);
  void unplug(const HidDevicePtr& unit);
  // An input report from the unit's device object, when claimed.
  void inputReport(const HidDevicePtr& unit);
  // A unit that cannot be opened: its arrival raises HIDDeviceCreateError
  // at each refresh instead, until cleared. When the handler asks for a retry
  // the open is tried again, at most kMaxCreateAttempts times in all.
  void setOpenFails(const HidDevicePtr& unit, bool fails);
  // Whether the device objects of later plugs take batches of transfers
  // (HidDevice::runBatch), as the hidraw back end's do. Off by default.
  void setBatching(bool on) { batches_ = on; }

  // The device object of the unit's present plug, or null when unplugged.
  [[nodiscard]] HidDevicePtr deviceOf(const HidDevicePtr& unit) const;
  // Whether the device object of the unit's present plug is claimed.
  [[nodiscard]] bool claimed(const HidDevicePtr& unit) const;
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

  void setPluggedFlag(const HidDevicePtr& unit, bool plugged);

  // One plug of a unit: the device object handed out for it.
  struct Plug {
    HidDevicePtr unit;
    HidDevicePtr device;
  };
  [[nodiscard]] const Plug* plugOf(const HidDevicePtr& unit) const;

  Post post_;
  HidEvents* sink_ = nullptr;
  std::vector<Plug> present_;
  DeviceList list_{*this};
  std::set<const HidDevice*> claimed_;
  std::set<const HidDevice*> openFails_;
  int createErrors_ = 0;
  int unhandledCreateErrors_ = 0;
  bool started_ = false;
  bool batches_ = false;
};

}  // namespace hidflash::sim
