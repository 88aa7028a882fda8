// The thin seam between the HID back end and the kernel: hidraw nodes found
// and watched through libudev, opened and driven with plain system calls.
//
// Every call returns what the system call returns, with a failure given as
// -errno instead of -1, so the cause travels with the result and ends up in
// the diagnostic line. Tests put a stand-in behind this interface and run the
// controller without a kernel device; the tool uses linuxHidSystem().
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hidflash::lin {

// A hidraw node as udev lists it.
struct HidrawNode {
  std::string devnode;  // /dev/hidrawN
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
};

// A hotplug notice of the hidraw subsystem.
struct HidrawNotice {
  std::string action;   // "add", "remove", "change", ...
  std::string devnode;  // empty when the notice names none
};

class HidSystem {
 public:
  HidSystem() = default;
  HidSystem(const HidSystem&) = delete;
  HidSystem& operator=(const HidSystem&) = delete;
  virtual ~HidSystem() = default;

  // Why the system cannot list HID devices at all ("" when it can).
  [[nodiscard]] virtual std::string unavailable() const = 0;

  // The hidraw nodes present now, in the system's order.
  virtual std::vector<HidrawNode> listNodes() = 0;

  // open(2), close(2), ioctl(2), read(2): the result, or -errno.
  virtual int open(const std::string& path, int flags) = 0;
  virtual void close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
  virtual ssize_t read(int fd, void* buffer, std::size_t size) = 0;
  // flock(2) on an open descriptor: 0, or -errno (-EWOULDBLOCK: another open
  // file of the node holds the lock).
  virtual int flock(int fd, int operation) = 0;
  // poll(2) for input on `fd` and for a wake-up on `wakeFd` (an eventfd),
  // with no timeout: 1 when a read of `fd` will not block, 0 when `wakeFd`
  // is readable (it wins when both are) or the call was interrupted, -errno
  // on failure; -ENODEV when the node has hung up (unplugged).
  virtual int waitReadable(int fd, int wakeFd) = 0;

  // Starts the hotplug monitor: the descriptor to watch for readability, or
  // -errno. Called at most once.
  virtual int startMonitor() = 0;
  // The notices received since the last call (never blocks).
  virtual std::vector<HidrawNotice> receiveNotices() = 0;
};

// The machine's hidraw nodes through libudev and the kernel.
std::shared_ptr<HidSystem> linuxHidSystem();

}  // namespace hidflash::lin
