// A recording of one session with the instrument: every feature transfer with
// its bytes, its result and its time, every arrival, removal, create error and
// input report, the operator's presses and boxes, and what the window showed,
// written as the scenario runner's trace (one line per event, "<ms> <KIND>
// <details>"). `hidflash-scenario --replay FILE` plays such a file back
// against the tool in virtual time.
//
// Off unless the environment names a file when the tool starts:
//   HIDFLASH_RECORD=/path/to/session.trace
// The recorder wraps the host's HID controller, its services and its window
// (the interfaces of platform/hid.h, services.h and view.h), so every back end
// records the same lines without a change to its transfer code.
//
// Lines besides the trace's own (#n numbers the devices in arrival order):
//   <t> ARRIVAL #n VVVV:PPPP <feature length> <path>
//   <t> REMOVAL #n                 <t> CHANGE
//   <t> CREATEERROR <info>         <t> CHECKOUT #n ok|fail
//   <t> INPUT #n <report ID> <data hex>
//   <t> DEVICE #n                  (the transfers that follow go to device #n)
//   <t> PRESS B1                   (the operator clicked the button)
//   <t> END                        (the tool ended normally)
// The first line names the format, the tool's version and the platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/hid.h"
#include "platform/services.h"
#include "platform/view.h"

namespace hidflash {

// The first words of every recording.
inline constexpr std::string_view kRecordingMagic = "# hidflash recording 1";
// The environment variable that names the file.
inline constexpr const char* kRecordEnvironment = "HIDFLASH_RECORD";

// The system's own error of the last failed call: the back end clears it
// before each transfer and describes it after a failed one ("Broken pipe,
// errno 32"; "error 1167"), or gives an empty text when none was set.
struct SystemError {
  std::function<void()> clear;
  std::function<std::string()> describe;
};

class SessionRecorder {
 public:
  using Clock = std::function<std::chrono::microseconds()>;

  // Writes to `file` (taken over and closed at the end). `clock` gives the
  // time of each line; by default the time since the recorder was made.
  SessionRecorder(std::FILE* file, std::string_view platform, SystemError errors, Clock clock = {});
  ~SessionRecorder();
  SessionRecorder(const SessionRecorder&) = delete;
  SessionRecorder& operator=(const SessionRecorder&) = delete;

  // The recorder HIDFLASH_RECORD asks for, or null when it is not set. A file
  // that cannot be created is said on standard error and the tool runs
  // without a recording.
  static std::unique_ptr<SessionRecorder> fromEnvironment(std::string_view platform,
                                                          SystemError errors);

  // The wrappers the tool is given in place of the host's own. Each lives as
  // long as the recorder; the wrapped objects must outlive it.
  HidController& wrap(HidController& controller);
  Services& wrap(Services& services);
  View& wrap(View& view);

  // The tool ended normally: writes END and closes the file; later lines
  // are dropped. The destructor does it too.
  void finish();

  // The operator clicked `button` (its name in the window: B1).
  void pressed(std::string_view button);

  // One line, "<t> <kind> <text>".
  void line(std::string_view kind, std::string_view text);

  // The number of the device a wrapper was made for (0: none).
  [[nodiscard]] int deviceNumber(const HidDevice* device) const;

 private:
  class Controller;
  class Device;
  class RecordingServices;
  class RecordingView;
  friend class Controller;
  friend class Device;

  void transfer(int device, bool set, bool ok, std::span<const std::uint8_t> bytes);

  std::FILE* file_;
  SystemError errors_;
  Clock clock_;
  int lastDevice_ = 0;
  std::unique_ptr<Controller> controller_;
  std::unique_ptr<RecordingServices> services_;
  std::unique_ptr<RecordingView> view_;
};

}  // namespace hidflash
