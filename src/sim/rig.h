// A whole tool on the virtual loop with one simulated instrument: the fixture
// of the scenario tests, the scenario runner and the benchmarks.
//
//   Rig rig;                       // instrument present, tool not started
//   rig.instrument->config()...    // shape the instrument before start()
//   rig.start();                   // FormCreate, then the controller's pass
//   rig.runFor(ms(2000));          // two seconds of virtual time
//   rig.view.state().label1 ...    // what the window shows
#pragma once

#include <chrono>
#include <memory>

#include "app/tool.h"
#include "sim/instrument.h"
#include "sim/recording_view.h"
#include "sim/sim_hid.h"
#include "sim/virtual_loop.h"

namespace hidflash::sim {

struct RigOptions {
  InstrumentConfig instrument;
  bool pluggedAtStart = true;
  bool keepTrace = true;
  // The instrument's device objects take batches of transfers.
  bool batchTransfers = false;
};

class Rig {
 public:
  explicit Rig(RigOptions options = {});

  VirtualLoop loop;
  RecordingView view;
  SimHidController hid;
  std::shared_ptr<Instrument> instrument;
  Tool tool;

  void start();
  void runFor(std::chrono::milliseconds duration) { loop.runFor(Micros(duration)); }
  void runUntilMs(long long ms) { loop.runUntil(Micros(ms * 1000)); }
  // Runs until `done` holds or `limit` of virtual time passes.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return loop.runUntil(done, loop.now() + Micros(limit));
  }

  void plug() { hid.plug(instrument); }
  void unplug() { hid.unplug(instrument); }
  // The device object of the instrument's present plug (a new one at every
  // plug), or null while it is unplugged.
  [[nodiscard]] HidDevicePtr device() const { return hid.deviceOf(instrument); }

  // The operator presses B1 as soon as it is enabled (within `limit`).
  bool pressB1WhenEnabled(std::chrono::milliseconds limit);
  // Runs for `duration`; the operator presses B1 once, as soon as it is
  // enabled. Returns whether B1 was pressed.
  bool runPressingB1Once(std::chrono::milliseconds duration);
  // A full update: press B1 when enabled, then run until the poll is back
  // (Timer1 running again) or `limit` passes. True when the poll is back.
  bool update(std::chrono::milliseconds limit = std::chrono::minutes(5));

  [[nodiscard]] const WindowState& window() const { return view.state(); }
  [[nodiscard]] double nowMs() const { return static_cast<double>(loop.now().count()) / 1000.0; }
};

}  // namespace hidflash::sim
