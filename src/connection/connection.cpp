// Finding the instrument among the HID devices and following it as devices
// come and go. The instrument is recognised by its USB identifiers alone.
#include <string>

#include "app/tool.h"
#include "protocol/commands.h"
#include "texts/texts.h"

namespace hidflash {

void Tool::HIDArrival(const HidDevicePtr& /*device*/) {
  UidRead = false;
  Announced = false;
  PollSeen = false;
  // The arriving device is not looked at: the enumeration finds the
  // instrument wherever it is in the list.
  if (!exchange_.currentDevice()) {
    hid_.enumerate([this](const HidDevicePtr& d, int i) { return HIDEnumerate(d, i); });
  }
}

bool Tool::HIDEnumerate(const HidDevicePtr& device, int /*index*/) {
  UidRead = false;
  const HidAttributes ids = device->attributes();
  if (ids.vendorId == kInstrumentVendorId && ids.productId == kInstrumentProductId) {
    if (!Announced) {
      ModelText = texts::kModel;
      std::string caption(texts::kFormCaptionPrefix);
      caption += texts::kFirmwareVersion;
      caption += texts::kFormCaptionModelInfix;
      caption += ModelText;
      view_.setText(Control::Form, caption);
      log(modelLine(texts::kConnectedSuffix));
    }
    Announced = true;
    PollSeen = false;
    exchange_.claim(device);
    hid_.checkOut(device);
    DeviceKind = kInstrumentKind;
  }
  view_.setText(Control::E1, "");
  // Always go on: with several instruments present each is claimed in turn
  // and the last one offered stays current.
  return true;
}

void Tool::HIDRemoval(const HidDevicePtr& device) {
  UidRead = false;
  // Only the instrument's own removal ends its connection; a mouse or a
  // keyboard coming out must not stop an update in progress.
  if (!exchange_.currentDevice() || device != exchange_.currentDevice()) return;
  if (PollSeen) {
    log(modelLine(texts::kDisconnectedSuffix));
    PollSeen = false;
  }
  Timer1->start();
  Timer3->stop();
  Timer2->stop();
  view_.updatePhase(UpdatePhase::Stopped);
  view_.setProgressPosition(0);
  exchange_.forget();
}

void Tool::HIDDeviceChange() {
  exchange_.forget();
  hid_.enumerate([this](const HidDevicePtr& d, int i) { return HIDEnumerate(d, i); });
  UidRead = false;
}

void Tool::HIDDeviceData(const HidDevicePtr& /*device*/, std::uint8_t /*reportId*/,
                         std::span<const std::uint8_t> /*data*/) {
  // The instrument sends no input reports in normal work; one means its state
  // is unknown, so it is forgotten until the next device change finds it.
  UidRead = false;
  exchange_.forget();
}

void Tool::HIDDeviceCreateError(const std::string& /*info*/, bool& handled, bool& /*retryCreate*/) {
  UidRead = false;
  // Skip the device for now; the next refresh tries it again.
  handled = true;
}

// The instrument is plugged in, yet the tool cannot use it: without this
// line the window would only ask to plug in a device that is plugged in.
// The controller tells each device and cause once.
void Tool::HIDDeviceUnavailable(const std::string& /*path*/, HidUnavailable cause, long code) {
  switch (cause) {
    case HidUnavailable::NoAccess:
      log(texts::kNoAccess);
      break;
    case HidUnavailable::InUse:
      log(texts::kDeviceInUse);
      break;
    case HidUnavailable::Failed:
      log(std::string(texts::kDeviceOpenFailed) + std::to_string(code));
      break;
  }
}

}  // namespace hidflash
