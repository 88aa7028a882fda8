// The simulated instrument behind the real Linux back end: a HidSystem with
// one hidraw node whose feature ioctls the instrument answers. The
// controller, its devices and their transfers (on the worker thread, as for
// a real node) run unchanged; only the kernel and udev are left out.
#pragma once

#include <memory>

#include "platform/linux/hid/hidraw_system.h"

namespace hidflash::sim {
class Instrument;
}

namespace hidflash::lin {

// The node is listed while `instrument` is plugged in; there are no hotplug
// notices and no input reports.
std::shared_ptr<HidSystem> simulatedHidSystem(std::shared_ptr<sim::Instrument> instrument);

}  // namespace hidflash::lin
