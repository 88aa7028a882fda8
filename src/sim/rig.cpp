#include "sim/rig.h"

#include <cstdlib>
#include <iostream>

#include "update/firmware_image.h"

namespace hidflash::sim {

Rig::Rig(RigOptions options)
    : view(loop.trace()),
      hid([this](std::function<void()> fn) { loop.postNow(std::move(fn)); }),
      instrument(std::make_shared<Instrument>(
          std::move(options.instrument), [this] { return loop.now(); }, &loop.trace())),
      tool(loop, hid, view) {
  loop.trace().setKeep(options.keepTrace);
  // HIDFLASH_TRACE=1 prints the trace of every rig to stderr (debugging).
  if (const char* echo = std::getenv("HIDFLASH_TRACE"); echo != nullptr && *echo == '1') {
    loop.trace().setEcho(&std::cerr);
  }
  instrument->setExpectedImage(FirmwareImage());
  hid.setBatching(options.batchTransfers);
  if (options.pluggedAtStart) hid.plug(instrument);
}

void Rig::start() {
  tool.FormCreate();
  hid.start();
}

bool Rig::pressB1WhenEnabled(std::chrono::milliseconds limit) {
  if (!runUntil([this] { return view.state().b1Enabled; }, limit)) return false;
  tool.B1Click();
  return true;
}

bool Rig::runPressingB1Once(std::chrono::milliseconds duration) {
  bool pressed = false;
  loop.runUntil(
      [&] {
        if (!pressed && view.state().b1Enabled) {
          pressed = true;
          tool.B1Click();
        }
        // Never true, so the loop runs the full duration even after the press.
        return false;
      },
      loop.now() + Micros(duration));
  return pressed;
}

bool Rig::update(std::chrono::milliseconds limit) {
  // Fixed before waiting for B1, so both waits share one limit: if B1 takes 2 of 5 minutes, 3
  // remain.
  const Micros end = loop.now() + Micros(limit);
  if (!pressB1WhenEnabled(limit)) return false;
  return loop.runUntil([this] { return tool.timer(1).running(); }, end);
}

}  // namespace hidflash::sim
