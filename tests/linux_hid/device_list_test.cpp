// The comparison of the listed nodes with the system's.
#include "platform/device_list.h"

#include <gtest/gtest.h>

namespace hidflash {
namespace {

using Keys = std::vector<DeviceKey>;
using Indexes = std::vector<std::size_t>;

const DeviceKey kA{"/dev/hidraw0", 0xFF4D, 0xF521};
const DeviceKey kB{"/dev/hidraw1", 0x046D, 0xC077};
const DeviceKey kC{"/dev/hidraw2", 0x046D, 0xC31C};

struct Case {
  const char* name;
  Keys listed;
  Keys present;
  Indexes vanished;
  Indexes added;
};

TEST(DiffNodes, FindsVanishedAndAddedNodesInOrder) {
  const Case cases[] = {
      {"nothing either side", {}, {}, {}, {}},
      {"start-up: all added in system order", {}, {kB, kA}, {}, {0, 1}},
      {"unchanged", {kA, kB}, {kB, kA}, {}, {}},
      {"all gone", {kA, kB}, {}, {0, 1}, {}},
      {"one gone, one new", {kA, kB}, {kC, kA}, {1}, {0}},
      // A listing per top-level collection names a node more than once.
      {"node with several collections counts once", {}, {kA, kA, kB, kA}, {}, {0, 2}},
      {"listed node still present as a later collection", {kA}, {kA, kA}, {}, {}},
      // The same node number now belongs to another device.
      {"path reused by another device", {kA}, {DeviceKey{kA.path, 0x1234, 0x5678}}, {0}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceDiff diff = diffDevices(c.listed, c.present);
    EXPECT_EQ(diff.vanished, c.vanished);
    EXPECT_EQ(diff.added, c.added);
  }
}

}  // namespace
}  // namespace hidflash
