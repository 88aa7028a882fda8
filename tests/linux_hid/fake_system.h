// A stand-in for the kernel's hidraw nodes and udev behind the controller's
// system seam (HidSystem). Tests shape the system through these functions:
// which hidraw nodes exist, how each answers, udev notices and input reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/hid/hidraw_system.h"

namespace hidflash::lin::fake {

struct Node {
  using Send = std::function<int(const std::uint8_t*, std::size_t)>;
  using Get = std::function<int(std::uint8_t*, std::size_t)>;

  Node(std::string nodePath, std::uint16_t vid, std::uint16_t pid)
      : path(std::move(nodePath)), vendorId(vid), productId(pid) {}
  // udev lists the node `n` times (as a listing per top-level collection
  // would); the controller must keep one device for it.
  Node& collections(int n) {
    entries = n;
    return *this;
  }
  // open(2) fails with `error` the next `times` times (-1: always).
  Node& failOpen(int error, int times) {
    openErrno = error;
    openFailures = times;
    return *this;
  }
  // What HIDIOCSFEATURE / HIDIOCGFEATURE return (-1: the ioctl fails with
  // EPIPE, as a stalled device makes it); without them both fail.
  Node& answer(Send send, Get get) {
    sendFeature = std::move(send);
    getFeature = std::move(get);
    return *this;
  }
  // What HIDIOCGRDESCSIZE / HIDIOCGRDESC give (default: fail with EINVAL).
  Node& ioctlDescriptor(std::vector<std::uint8_t> bytes) {
    descriptor = std::move(bytes);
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
  std::vector<std::uint8_t> descriptor;
};

// A system over the nodes below. `unavailable` non-empty: it cannot list HID
// devices at all, for that reason.
std::shared_ptr<HidSystem> makeSystem(std::string unavailable = "");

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
// Descriptors of `path` that have been polled for input.
int readers(const std::string& path);
// How many times a descriptor of `path` was waited on for input since the
// last reset; each wait sleeps until a report, a hang-up or a wake-up.
int waits(const std::string& path);
// Descriptors of `path` opened and not yet closed.
int openHandles(const std::string& path);
// How many times `path` was opened since the last reset.
int opens(const std::string& path);
// Systems made by makeSystem that still exist.
int initialised();
// The last report HIDIOCSFEATURE was given, as long as the request says.
std::vector<std::uint8_t> lastSent();

}  // namespace hidflash::lin::fake
