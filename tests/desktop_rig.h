// A tool on the virtual loop, with the simulated instrument, whose window is
// wrapped in a DesktopView on the loop's clock: the fixture of the tests of
// the sleep inhibitor and the taskbar progress.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/tool.h"
#include "platform/desktop_view.h"
#include "sim/instrument.h"
#include "sim/recording_view.h"
#include "sim/sim_hid.h"
#include "sim/virtual_loop.h"
#include "update/firmware_image.h"

namespace hidflash::testing {

struct DesktopRig {
  DesktopRig(SleepInhibitor* inhibitor, TaskbarProgress* taskbar)
      : hid([this](std::function<void()> fn) { loop.postNow(std::move(fn)); }),
        instrument(std::make_shared<sim::Instrument>(
            sim::InstrumentConfig{}, [this] { return loop.now(); }, &loop.trace())),
        desktop(window, inhibitor, taskbar,
                [this] {
                  return std::chrono::steady_clock::time_point(
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(loop.now()));
                }),
        tool(loop, hid, desktop) {
    loop.trace().setKeep(false);
    instrument->setExpectedImage(FirmwareImage());
    hid.plug(instrument);
  }

  void start() {
    tool.FormCreate();
    hid.start();
  }
  // The operator presses B1 as soon as the poll enables it.
  bool pressB1() {
    if (!loop.runUntil([this] { return window.state().b1Enabled; },
                       loop.now() + sim::Micros(2'000'000))) {
      return false;
    }
    tool.B1Click();
    return true;
  }
  // Runs until the poll runs again (the update ended) or five minutes pass.
  bool runToEnd() {
    return loop.runUntil([this] { return tool.timer(1).running(); },
                         loop.now() + sim::Micros(300'000'000));
  }
  // Runs `check` at `after` from now, from inside the loop (also inside a
  // box's nested loop); the flag returned says it ran.
  std::shared_ptr<bool> lookAt(sim::Micros after, std::function<void()> check) {
    auto looked = std::make_shared<bool>(false);
    loop.post(loop.now() + after, [looked, check = std::move(check)] {
      *looked = true;
      check();
    });
    return looked;
  }
  void keepBoxesOpen(sim::Micros open) {
    loop.setBoxPolicy([open](std::string_view) { return std::optional<sim::Micros>(open); });
  }

  sim::VirtualLoop loop;
  sim::RecordingView window{loop.trace()};
  sim::SimHidController hid;
  std::shared_ptr<sim::Instrument> instrument;
  DesktopView desktop;
  Tool tool;
};

}  // namespace hidflash::testing
