// The HID layer the tool talks to: a controller that lists the computer's HID
// devices and reports their coming and going, and the device objects it owns.
//
// Every back end (Linux hidraw/udev, Win32 HID.dll/SetupAPI, the simulated
// instrument) implements these two interfaces, its controller keeping its
// list of devices in a DeviceList (platform/device_list.h). All calls and all events happen
// on the UI thread; a back end that reads input reports on a thread of its own
// hands each report to the UI thread and waits there until the handler ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace hidflash {

// USB identifiers of a HID device (the Windows HIDD_ATTRIBUTES record).
struct HidAttributes {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
};

// One HID device as the controller lists it. Objects are owned by the
// controller through shared pointers; the tool keeps the one it claimed alive
// for as long as it refers to it, even after the device was unplugged.
class HidDevice {
 public:
  HidDevice() = default;
  HidDevice(const HidDevice&) = delete;
  HidDevice& operator=(const HidDevice&) = delete;
  virtual ~HidDevice() = default;

  // Identifiers read when the device was listed; valid without opening it.
  [[nodiscard]] virtual HidAttributes attributes() const = 0;

  // A name for diagnostics (device node or interface path).
  [[nodiscard]] virtual std::string path() const = 0;

  // Length in bytes of the device's feature report, counted the Windows way:
  // the report-ID byte is included (25 for the instrument). 0 when unknown.
  // Cheap: back ends read it once when the device is opened.
  [[nodiscard]] virtual std::size_t featureReportLength() = 0;

  // Sends one feature report. `report[0]` is the report ID; the whole span is
  // the report. Returns false when the transfer failed (device gone, stalled,
  // refused); never throws for device trouble.
  virtual bool setFeature(std::span<const std::uint8_t> report) = 0;

  // Reads one feature report into `report`. On entry `report[0]` names the
  // report ID to read. Returns true only when a whole report of report.size()
  // bytes was read; a failed or short read returns false, and the contents of
  // `report` are then unspecified. Never writes past the span: a device that
  // answers with a longer report is cut to the span's length.
  virtual bool getFeature(std::span<std::uint8_t> report) = 0;

  // Runs `batch`, which makes transfers on this device and waits between them
  // but touches nothing else of the tool, as one unit, and returns true; or
  // returns false without running it, and the caller makes the same transfers
  // one at a time. A back end that hands each transfer to a thread of its own
  // runs the whole batch there: one hand-over instead of one a transfer.
  virtual bool runBatch(const std::function<void()>& /*batch*/) { return false; }
};

using HidDevicePtr = std::shared_ptr<HidDevice>;

// Why an instrument that is plugged in cannot be used.
enum class HidUnavailable {
  NoAccess,  // the user may not open it (Linux: the node's permissions)
  InUse,     // another copy of the tool, or another program, has claimed it
  Failed,    // any other cause; the event's `code` is the system's error number
};

// The cause's word in a session recording's UNAVAILABLE line.
constexpr std::string_view unavailableWord(HidUnavailable cause) {
  switch (cause) {
    case HidUnavailable::NoAccess:
      return "no-access";
    case HidUnavailable::InUse:
      return "in-use";
    case HidUnavailable::Failed:
      break;
  }
  return "failed";
}

// The tool's handlers for the controller's seven events.
class HidEvents {
 public:
  virtual ~HidEvents() = default;
  // A device was added to the controller's list (it is already listed).
  virtual void HIDArrival(const HidDevicePtr& device) = 0;
  // A listed device vanished (it is no longer listed).
  virtual void HIDRemoval(const HidDevicePtr& device) = 0;
  // Fired once after a refresh that changed the list, and once after the
  // start-up pass even when no device is present.
  virtual void HIDDeviceChange() = 0;
  // An input report from a claimed device.
  virtual void HIDDeviceData(const HidDevicePtr& device, std::uint8_t reportId,
                             std::span<const std::uint8_t> data) = 0;
  // A device node could not be opened while the list was refreshed.
  // `handled` = true skips it for this refresh without an error; the
  // controller tries it again at the next refresh. `retryCreate` = true asks
  // the controller to try once more at once.
  virtual void HIDDeviceCreateError(const std::string& info, bool& handled, bool& retryCreate) = 0;
  // The instrument (recognised by its identifiers before it was opened) is
  // present but could not be opened or claimed, so it is not listed. Fired
  // once per device and cause, before that refresh's HIDDeviceCreateError;
  // again only when the cause changes or the device went away and came back.
  // Every sink handles it, a wrapper passing it on included: the operator
  // learns only from it why a plugged-in instrument is not shown.
  virtual void HIDDeviceUnavailable(const std::string& path, HidUnavailable cause, long code) = 0;
};

// The controller: lists the devices and reports changes.
//
// Event order contract:
//  * start-up pass (once the message loop runs): HIDArrival for every device
//    present, then HIDDeviceChange once, even with no device;
//  * every later system notice that device nodes changed: HIDRemoval for every
//    vanished device, then HIDArrival for every new one, then HIDDeviceChange
//    once if anything changed.
// A controller whose system libraries are missing lists nothing and fires no
// event; it never throws for that.
class HidController {
 public:
  virtual ~HidController() = default;

  // Where events go. Set once, before the start-up pass.
  virtual void setEventSink(HidEvents* sink) = 0;

  // Calls `visit(device, index)` synchronously for every listed device that
  // is plugged in, claimed or not, in list order; stops early when `visit`
  // returns false.
  using EnumerateFn = std::function<bool(const HidDevicePtr&, int)>;
  virtual void enumerate(const EnumerateFn& visit) = 0;

  // Claims a device for the tool and starts delivering its input reports to
  // HIDDeviceData. Claiming a claimed device does nothing. Returns false when
  // the device could not be claimed (the tool does not look at it). The
  // instrument itself is held against other copies of the tool from the
  // moment it is listed: a copy that cannot hold it does not list it and
  // fires HIDDeviceUnavailable instead.
  virtual bool checkOut(const HidDevicePtr& device) = 0;
};

}  // namespace hidflash
