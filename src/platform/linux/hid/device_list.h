// Comparing the devices the controller lists with what the system reports
// now. Pure: the controller turns the result into removal and arrival events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hidflash {

// A hidraw node as the system enumerates it. A node keeps its identity while
// its path and identifiers stay the same; a node number reused by another
// device between two refreshes shows up as a removal and an arrival.
struct NodeKey {
  std::string path;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  friend bool operator==(const NodeKey&, const NodeKey&) = default;
};

struct NodeDiff {
  std::vector<std::size_t> vanished;  // indexes into `listed`, in list order
  std::vector<std::size_t> added;     // indexes into `present`, in system order
};

// `present` may name a path more than once (a listing by top-level
// collection names a node once per collection); only its first entry counts.
[[nodiscard]] NodeDiff diffNodes(const std::vector<NodeKey>& listed,
                                 const std::vector<NodeKey>& present);

}  // namespace hidflash
