// The list of HID devices a controller reports, kept in one place for every
// back end: the comparison of the devices listed with those present, the
// events that follow from it and their order, the bound on how often a device
// that cannot be opened is tried again, and refreshes asked for while one is
// running.
//
// The back-end contract (DeviceBackend): a back end only says which devices
// are present and opens them. It never fires an event and keeps no list of its
// own; it calls DeviceList::refresh when the system says the devices changed
// (and once for the start-up pass), on the UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hid.h"

namespace hidflash {

// How many times a controller opens one device within one refresh: the first
// attempt and the retries a HIDDeviceCreateError handler asks for. A handler
// that always asks again cannot hang the UI thread.
inline constexpr int kMaxCreateAttempts = 3;

// A device as the back end sees it. Two sightings are the same device while
// every field matches: a device node reused by another device between two
// refreshes shows up as a removal and an arrival. `path` is also the text a
// create error carries. `object` tells apart devices that have no system name
// of their own (the simulated ones); system back ends leave it null.
struct DeviceKey {
  std::string path;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  const void* object = nullptr;
  friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
};

struct DeviceDiff {
  std::vector<std::size_t> vanished;  // indexes into `listed`, in list order
  std::vector<std::size_t> added;     // indexes into `present`, in system order
};

// `present` may name a device more than once (a listing by top-level
// collection names a node once per collection); only its first entry counts.
[[nodiscard]] DeviceDiff diffDevices(const std::vector<DeviceKey>& listed,
                                     const std::vector<DeviceKey>& present);

// What a back end provides to the list.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;

  // The devices present now, in the system's order.
  virtual std::vector<DeviceKey> presentDevices() = 0;

  // Opening a present device for the list: the device, or null. A null
  // device with `raiseError` set raises HIDDeviceCreateError; a back end
  // clears it for devices that are normally out of reach (another user's
  // keyboard), which are then left out without a word.
  struct Opened {
    HidDevicePtr device;
    bool raiseError = true;
  };
  virtual Opened openDevice(const DeviceKey& key) = 0;

  // A listed device left the system: every later transfer on it fails.
  // Called before its HIDRemoval.
  virtual void retireDevice(const HidDevicePtr& device) = 0;

  // After each HIDDeviceCreateError: whether its handler marked it handled
  // (for a back end that counts what it would report).
  virtual void createErrorReported(bool /*handled*/) {}
};

// The controller's list and its events (the order documented with
// HidController in platform/hid.h).
class DeviceList {
 public:
  explicit DeviceList(DeviceBackend& backend) : backend_(backend) {}

  void setEventSink(HidEvents* sink) { sink_ = sink; }

  // Compares the list with what is present and fires, in this order,
  // HIDRemoval for every vanished device, HIDArrival for every new one that
  // opens (or HIDDeviceCreateError, tried again while the handler asks for it,
  // kMaxCreateAttempts opens at most), then HIDDeviceChange once if anything
  // changed, or always for the start-up pass. A handler that runs a nested
  // event loop may cause another refresh: it runs once this one has fired
  // its events.
  void refresh(bool startUp);

  // The device listed under `path` left, even if a device with the same
  // path and identifiers is present at the next refresh (unplugged and
  // plugged in again before the list was refreshed).
  void noteRemoved(const std::string& path) { removedPaths_.push_back(path); }

  // The listed devices, in list order.
  [[nodiscard]] std::vector<HidDevicePtr> devices() const;
  // HidController::enumerate over a copy of the list (a handler may change it).
  void enumerate(const HidController::EnumerateFn& visit) const;
  // The listed device that is `device`, or null.
  [[nodiscard]] HidDevicePtr find(const HidDevice* device) const;

 private:
  struct Entry {
    DeviceKey key;
    HidDevicePtr device;
  };
  void refreshOnce(bool startUp);
  HidDevicePtr open(const DeviceKey& key);

  DeviceBackend& backend_;
  HidEvents* sink_ = nullptr;
  std::vector<Entry> listed_;
  std::vector<std::string> removedPaths_;
  bool refreshing_ = false;
  bool refreshAgain_ = false;
};

}  // namespace hidflash
