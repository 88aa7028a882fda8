#include "sim/sim_hid.h"

#include <algorithm>

#include "sim/instrument.h"

namespace hidflash::sim {

namespace {
bool contains(const std::vector<HidDevicePtr>& list, const HidDevicePtr& d) {
  return std::find(list.begin(), list.end(), d) != list.end();
}
}  // namespace

void SimHidController::enumerate(const EnumerateFn& visit) {
  // Copy: a handler may change the list (it does not, but a copy costs
  // nothing and keeps iteration safe).
  const std::vector<HidDevicePtr> devices = listed_;
  int index = 0;
  for (const HidDevicePtr& d : devices) {
    if (!visit(d, index++)) break;
  }
}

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
  post_([this] {
    for (const HidDevicePtr& d : present_) list(d);
    if (sink_ != nullptr) sink_->HIDDeviceChange();
  });
}

void SimHidController::plug(const HidDevicePtr& device) {
  if (contains(present_, device)) return;
  present_.push_back(device);
  setPluggedFlag(device, true);
  // Before the start-up pass a device is simply present; the pass finds it.
  if (started_) post_([this] { refresh(); });
}

void SimHidController::unplug(const HidDevicePtr& device) {
  if (!contains(present_, device)) return;
  std::erase(present_, device);
  setPluggedFlag(device, false);
  claimed_.erase(device.get());
  if (started_) post_([this] { refresh(); });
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

bool SimHidController::list(const HidDevicePtr& device) {
  if (openFails_.count(device.get()) != 0) {
    bool retry = true;
    for (int attempt = 0; retry && attempt < kMaxCreateAttempts; ++attempt) {
      ++createErrors_;
      bool handled = false;
      retry = false;
      if (sink_ != nullptr) sink_->HIDDeviceCreateError(device->path(), handled, retry);
      if (!handled) ++unhandledCreateErrors_;
    }
    return false;
  }
  listed_.push_back(device);
  if (sink_ != nullptr) sink_->HIDArrival(device);
  return true;
}

void SimHidController::refresh() {
  bool changed = false;
  std::vector<HidDevicePtr> vanished;
  for (const HidDevicePtr& d : listed_) {
    if (!contains(present_, d)) vanished.push_back(d);
  }
  for (const HidDevicePtr& d : vanished) {
    std::erase(listed_, d);
    changed = true;
    if (sink_ != nullptr) sink_->HIDRemoval(d);
  }
  for (const HidDevicePtr& d : present_) {
    if (!contains(listed_, d) && list(d)) changed = true;
  }
  if (changed && sink_ != nullptr) sink_->HIDDeviceChange();
}

}  // namespace hidflash::sim
