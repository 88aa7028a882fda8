// A stand-in for hidapi's hidraw back end and libudev, built as one shared
// library that the controller loads by name in place of the real ones. Tests
// shape the system through these functions: which hidraw nodes exist, how
// each answers, udev notices and input reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hidflash::fake {

struct Node {
  using Send = std::function<int(const std::uint8_t*, std::size_t)>;
  using Get = std::function<int(std::uint8_t*, std::size_t)>;

  Node(std::string nodePath, std::uint16_t vid, std::uint16_t pid)
      : path(std::move(nodePath)), vendorId(vid), productId(pid) {}
  // hid_enumerate gives `n` entries for the node (one per top-level
  // collection).
  Node& collections(int n) {
    entries = n;
    return *this;
  }
  // hid_open_path fails with `error` the next `times` times (-1: always).
  Node& failOpen(int error, int times) {
    openErrno = error;
    openFailures = times;
    return *this;
  }
  // What hid_send_feature_report / hid_get_feature_report return; without
  // them the node has no feature report (-1).
  Node& answer(Send send, Get get) {
    sendFeature = std::move(send);
    getFeature = std::move(get);
    return *this;
  }

  std::string path;
  std::uint16_t vendorId;
  std::uint16_t productId;
  int entries = 1;
  int openErrno = 0;
  int openFailures = 0;
  Send sendFeature;
  Get getFeature;
};

// Forgets every node, handle and queued notice.
void reset();
// The node exists from now on (enumerated, can be opened).
void addNode(Node node);
// The node is gone: not enumerated, its open handles fail every call.
void removeNode(const std::string& path);
// Queues a udev notice on the monitor ("add", "remove", "change", ...) for
// the device node `devnode` (none when empty).
void udevNotice(const std::string& action, const std::string& devnode = "");
// Notices queued and not yet received.
std::size_t pendingNotices();
// An input report to every open handle of `path` (each handle has its own
// queue, as each open hidraw file has).
void inputReport(const std::string& path, std::vector<std::uint8_t> report);
// Input reports queued and not yet read on the handles of `path` that are
// being read (a handle nobody reads keeps its queue, as in hidraw).
std::size_t pendingInput(const std::string& path);
// Handles of `path` that hid_read_timeout has been called on.
int readers(const std::string& path);
// Handles of `path` opened and not yet closed.
int openHandles(const std::string& path);
// hid_init calls not yet matched by hid_exit.
int initialised();
// The last report hid_send_feature_report was given, whole.
std::vector<std::uint8_t> lastSent();

}  // namespace hidflash::fake
