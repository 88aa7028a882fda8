#include "sim/sim_hid.h"

#include <algorithm>

#include "sim/instrument.h"

namespace hidflash::sim {

namespace {
bool contains(const std::vector<HidDevicePtr>& list, const HidDevicePtr& d) {
  return std::find(list.begin(), list.end(), d) != list.end();
}
}  // namespace

void SimHidController::enumerate(const EnumerateFn& visit) { list_.enumerate(visit); }

bool SimHidController::checkOut(const HidDevicePtr& device) {
  claimed_.insert(device.get());
  return true;
}

bool SimHidController::claimed(const HidDevicePtr& device) const {
  return claimed_.count(device.get()) != 0;
}

void SimHidController::setPluggedFlag(const HidDevicePtr& device, bool plugged) {
  if (auto* instrument = dynamic_cast<Instrument*>(device.get())) {
    instrument->setPlugged(plugged);
    // The callbacks stay set while unplugged: the unplug callback may be the
    // one running now.
    if (plugged) {
      std::weak_ptr<HidDevice> weak = device;
      instrument->onUnplug = [this, weak] {
        if (auto d = weak.lock()) unplug(d);
      };
      instrument->onInputReport = [this, weak] {
        if (auto d = weak.lock()) inputReport(d);
      };
    }
  }
}

void SimHidController::start() {
  started_ = true;
  post_([this] { list_.refresh(true); });
}

void SimHidController::plug(const HidDevicePtr& device) {
  if (contains(present_, device)) return;
  present_.push_back(device);
  setPluggedFlag(device, true);
  // Before the start-up pass a device is simply present; the pass finds it.
  if (started_) post_([this] { list_.refresh(false); });
}

void SimHidController::unplug(const HidDevicePtr& device) {
  if (!contains(present_, device)) return;
  std::erase(present_, device);
  setPluggedFlag(device, false);
  claimed_.erase(device.get());
  if (started_) post_([this] { list_.refresh(false); });
}

void SimHidController::inputReport(const HidDevicePtr& device) {
  std::weak_ptr<HidDevice> weak = device;
  post_([this, weak] {
    auto d = weak.lock();
    if (!d || claimed_.count(d.get()) == 0 || sink_ == nullptr) return;
    static constexpr std::uint8_t kReport[] = {0x01, 0x02, 0x03};
    sink_->HIDDeviceData(d, 0, kReport);
  });
}

void SimHidController::setOpenFails(const HidDevicePtr& device, bool fails) {
  if (fails) {
    openFails_.insert(device.get());
  } else {
    openFails_.erase(device.get());
  }
}

std::vector<DeviceKey> SimHidController::presentDevices() {
  std::vector<DeviceKey> keys;
  keys.reserve(present_.size());
  // Told apart by object alone: a simulated device may change its
  // identifiers while plugged in and stay the same device.
  for (const HidDevicePtr& d : present_) keys.push_back(DeviceKey{d->path(), 0, 0, d.get()});
  return keys;
}

DeviceBackend::Opened SimHidController::openDevice(const DeviceKey& key) {
  const auto found = std::find_if(present_.begin(), present_.end(),
                                  [&](const HidDevicePtr& d) { return d.get() == key.object; });
  if (found == present_.end()) return {nullptr, false};
  if (openFails_.count(found->get()) != 0) {
    ++createErrors_;
    return {nullptr, true};
  }
  return {*found, true};
}

void SimHidController::createErrorReported(bool handled) {
  if (!handled) ++unhandledCreateErrors_;
}

}  // namespace hidflash::sim
