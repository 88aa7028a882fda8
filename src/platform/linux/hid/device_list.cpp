/*
 * Reduces the present nodes to one per path, then searches each list for the other's entries and
 * returns the mismatches as indexes.
 */
#include "platform/linux/hid/device_list.h"

#include <algorithm>
#include <set>

namespace hidflash {

NodeDiff diffNodes(const std::vector<NodeKey>& listed, const std::vector<NodeKey>& present) {
  // First entry per path; later ones are further collections of a node
  // already seen.
  std::vector<std::size_t> unique;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < present.size(); ++i) {
    if (seen.insert(present[i].path).second) unique.push_back(i);
  }
  const auto isPresent = [&](const NodeKey& key) {
    return std::any_of(unique.begin(), unique.end(),
                       [&](std::size_t i) { return present[i] == key; });
  };

  NodeDiff diff;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // Equality covers the identifiers too: hidraw0 listed as 1:2 but present as 1:3 yields index 0
    // here and again in `added`.
    if (!isPresent(listed[i])) diff.vanished.push_back(i);
  }
  // Walking `unique` rather than `present` keeps a repeated path from being added twice.
  for (std::size_t i : unique) {
    if (std::find(listed.begin(), listed.end(), present[i]) == listed.end()) {
      diff.added.push_back(i);
    }
  }
  return diff;
}

}  // namespace hidflash
