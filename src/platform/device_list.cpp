/*
 * Turns snapshots of the present devices into list changes and events. refresh runs the passes one
 * after another; each refreshOnce takes a snapshot, compares it by key, drops vanished entries and
 * then opens the added ones. Handlers run in the middle of a pass and may call back in, so device
 * pointers are copied out before they are acted on.
 */
#include "platform/device_list.h"

#include <algorithm>

namespace hidflash {

DeviceDiff diffDevices(const std::vector<DeviceKey>& listed,
                       const std::vector<DeviceKey>& present) {
  // First entry per device; later ones are further collections of a node
  // already seen.
  std::vector<std::size_t> unique;
  for (std::size_t i = 0; i < present.size(); ++i) {
    const auto earlier = present.begin() + static_cast<std::ptrdiff_t>(i);
    // For present devices A, B, A the third search stops at index 0, short of `earlier`, so unique
    // becomes {0, 1}.
    if (std::find(present.begin(), earlier, present[i]) == earlier) unique.push_back(i);
  }

  DeviceDiff diff;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const bool isPresent = std::any_of(unique.begin(), unique.end(),
                                       [&](std::size_t u) { return present[u] == listed[i]; });
    if (!isPresent) diff.vanished.push_back(i);
  }
  for (std::size_t i : unique) {
    if (std::find(listed.begin(), listed.end(), present[i]) == listed.end()) {
      diff.added.push_back(i);
    }
  }
  return diff;
}

void DeviceList::refresh(bool startUp) {
  if (refreshing_) {
    // A flag, not a counter: several nested requests end in one further pass.
    refreshAgain_ = true;
    return;
  }
  refreshing_ = true;
  refreshOnce(startUp);
  while (refreshAgain_) {
    // Cleared before the pass, so a request made during it brings another round.
    refreshAgain_ = false;
    refreshOnce(false);
  }
  refreshing_ = false;
}

void DeviceList::refreshOnce(bool startUp) {
  const std::vector<DeviceKey> present = backend_.presentDevices();
  std::vector<DeviceKey> keys;
  keys.reserve(listed_.size());
  for (const Entry& entry : listed_) {
    // A device whose node was removed since the last refresh matches nothing.
    const bool removed = std::find(removedPaths_.begin(), removedPaths_.end(), entry.key.path) !=
                         removedPaths_.end();
    DeviceKey key = entry.key;
    // With its path gone the key differs from the replugged device's, which then counts as both
    // vanished and added: a removal followed by an arrival.
    if (removed) key.path.clear();
    keys.push_back(std::move(key));
  }
  // Emptied before any event fires, so a removal noted by a handler is kept for the next pass.
  removedPaths_.clear();
  const DeviceDiff diff = diffDevices(keys, present);

  bool changed = false;
  std::vector<HidDevicePtr> gone;
  // The indexes fit listed_ only until the first erase, hence the pointers are collected
  // beforehand.
  for (std::size_t index : diff.vanished) gone.push_back(listed_[index].device);
  for (const HidDevicePtr& device : gone) {
    std::erase_if(listed_, [&](const Entry& entry) { return entry.device == device; });
    backend_.retireDevice(device);
    changed = true;
    if (sink_ != nullptr) sink_->HIDRemoval(device);
  }
  for (std::size_t index : diff.added) {
    HidDevicePtr device = open(present[index]);
    if (device == nullptr) continue;
    listed_.push_back(Entry{present[index], device});
    changed = true;
    if (sink_ != nullptr) sink_->HIDArrival(device);
  }
  if ((changed || startUp) && sink_ != nullptr) sink_->HIDDeviceChange();
}

HidDevicePtr DeviceList::open(const DeviceKey& key) {
  for (int attempt = 1;; ++attempt) {
    DeviceBackend::Opened opened = backend_.openDevice(key);
    if (opened.device != nullptr) return std::move(opened.device);
    if (!opened.raiseError) return nullptr;
    // Whether or not the handler marks the failure handled, the device is
    // skipped for this refresh and tried again at the next one: an error
    // cannot travel through the event loop.
    bool handled = false;
    bool retryCreate = false;
    if (sink_ != nullptr) sink_->HIDDeviceCreateError(key.path, handled, retryCreate);
    backend_.createErrorReported(handled);
    // The third failed open returns null even if the handler asks again, after three error events.
    if (!retryCreate || attempt >= kMaxCreateAttempts) return nullptr;
  }
}

std::vector<HidDevicePtr> DeviceList::devices() const {
  std::vector<HidDevicePtr> devices;
  devices.reserve(listed_.size());
  for (const Entry& entry : listed_) devices.push_back(entry.device);
  return devices;
}

void DeviceList::enumerate(const HidController::EnumerateFn& visit) const {
  // The copy shares ownership, so a device unlisted during a visit stays alive and is still
  // visited.
  const std::vector<HidDevicePtr> copy = devices();
  int index = 0;
  for (const HidDevicePtr& device : copy) {
    if (!visit(device, index++)) break;
  }
}

HidDevicePtr DeviceList::find(const HidDevice* device) const {
  for (const Entry& entry : listed_) {
    // Matches by address, not by key; a null argument finds nothing because null devices are never
    // listed.
    if (entry.device.get() == device) return entry.device;
  }
  return nullptr;
}

}  // namespace hidflash
