#include "sim/sim_hid.h"

#include <algorithm>

#include "sim/instrument.h"

namespace hidflash::sim {

namespace {

// The device object of one plug. It answers through the unit while the plug
// lasts; from the unplug on every transfer fails, as on a real controller's
// object whose device node or handle went with the device.
class PluggedDevice : public HidDevice {
 public:
  PluggedDevice(HidDevicePtr unit, bool batches) : unit_(std::move(unit)), batches_(batches) {}

  [[nodiscard]] HidAttributes attributes() const override { return unit_->attributes(); }
  [[nodiscard]] std::string path() const override { return unit_->path(); }
  [[nodiscard]] std::size_t featureReportLength() override { return unit_->featureReportLength(); }
  bool setFeature(std::span<const std::uint8_t> report) override {
    return live_ && unit_->setFeature(report);
  }
  bool getFeature(std::span<std::uint8_t> report) override {
    return live_ && unit_->getFeature(report);
  }
  // A batch runs here, on the loop's thread, as the transfers would one by
  // one: it only changes how the tool groups them.
  bool runBatch(const std::function<void()>& batch) override {
    if (!batches_) return false;
    batch();
    return true;
  }

  void end() { live_ = false; }

 private:
  HidDevicePtr unit_;
  bool batches_;
  bool live_ = true;
};

}  // namespace

void SimHidController::enumerate(const EnumerateFn& visit) { list_.enumerate(visit); }

bool SimHidController::checkOut(const HidDevicePtr& device) {
  claimed_.insert(device.get());
  return true;
}

const SimHidController::Plug* SimHidController::plugOf(const HidDevicePtr& unit) const {
  const auto found =
      std::find_if(present_.begin(), present_.end(), [&](const Plug& p) { return p.unit == unit; });
  return found == present_.end() ? nullptr : &*found;
}

HidDevicePtr SimHidController::deviceOf(const HidDevicePtr& unit) const {
  const Plug* plug = plugOf(unit);
  return plug == nullptr ? nullptr : plug->device;
}

bool SimHidController::claimed(const HidDevicePtr& unit) const {
  const Plug* plug = plugOf(unit);
  return plug != nullptr && claimed_.count(plug->device.get()) != 0;
}

void SimHidController::setPluggedFlag(const HidDevicePtr& unit, bool plugged) {
  if (auto* instrument = dynamic_cast<Instrument*>(unit.get())) {
    instrument->setPlugged(plugged);
    // The callbacks stay set while unplugged: the unplug callback may be the
    // one running now.
    if (plugged) {
      std::weak_ptr<HidDevice> weak = unit;
      instrument->onUnplug = [this, weak] {
        if (auto u = weak.lock()) unplug(u);
      };
      instrument->onInputReport = [this, weak] {
        if (auto u = weak.lock()) inputReport(u);
      };
    }
  }
}

void SimHidController::start() {
  started_ = true;
  post_([this] { list_.refresh(true); });
}

void SimHidController::plug(const HidDevicePtr& unit) {
  if (plugOf(unit) != nullptr) return;
  present_.push_back(Plug{unit, std::make_shared<PluggedDevice>(unit, batches_)});
  setPluggedFlag(unit, true);
  // Before the start-up pass a device is simply present; the pass finds it.
  if (started_) post_([this] { list_.refresh(false); });
}

void SimHidController::unplug(const HidDevicePtr& unit) {
  const Plug* plug = plugOf(unit);
  if (plug == nullptr) return;
  std::static_pointer_cast<PluggedDevice>(plug->device)->end();
  claimed_.erase(plug->device.get());
  std::erase_if(present_, [&](const Plug& p) { return p.unit == unit; });
  setPluggedFlag(unit, false);
  if (started_) post_([this] { list_.refresh(false); });
}

void SimHidController::inputReport(const HidDevicePtr& unit) {
  const HidDevicePtr device = deviceOf(unit);
  if (!device) return;
  std::weak_ptr<HidDevice> weak = device;
  post_([this, weak] {
    auto d = weak.lock();
    if (!d || claimed_.count(d.get()) == 0 || sink_ == nullptr) return;
    static constexpr std::uint8_t kReport[] = {0x01, 0x02, 0x03};
    sink_->HIDDeviceData(d, 0, kReport);
  });
}

void SimHidController::setOpenFails(const HidDevicePtr& unit, bool fails) {
  if (fails) {
    openFails_.insert(unit.get());
  } else {
    openFails_.erase(unit.get());
  }
}

std::vector<DeviceKey> SimHidController::presentDevices() {
  std::vector<DeviceKey> keys;
  keys.reserve(present_.size());
  // Told apart by object alone: a simulated device may change its
  // identifiers while plugged in and stay the same device.
  for (const Plug& p : present_) keys.push_back(DeviceKey{p.unit->path(), 0, 0, p.device.get()});
  return keys;
}

DeviceBackend::Opened SimHidController::openDevice(const DeviceKey& key) {
  const auto found = std::find_if(present_.begin(), present_.end(),
                                  [&](const Plug& p) { return p.device.get() == key.object; });
  if (found == present_.end()) return {nullptr, false};
  if (openFails_.count(found->unit.get()) != 0) {
    ++createErrors_;
    return {nullptr, true};
  }
  return {found->device, true};
}

void SimHidController::createErrorReported(bool handled) {
  if (!handled) ++unhandledCreateErrors_;
}

}  // namespace hidflash::sim
