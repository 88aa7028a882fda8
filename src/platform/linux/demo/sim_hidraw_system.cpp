/*
 * Stands in for the kernel beneath the hidraw back end: it offers one device node and passes
 * feature reports to a simulated instrument. A caller lists the node, opens it for a number, and
 * uses that number in ioctl until close. Failures come back as negative errno values. Input
 * reports and plug notices never arrive, so a thread waiting for input sleeps until its wake
 * descriptor is signalled.
 */
#include "platform/linux/demo/sim_hidraw_system.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include "sim/instrument.h"

namespace hidflash::lin {

namespace {

constexpr const char* kNode = "/dev/hidraw-simulated";

// The instrument's report descriptor: a 24-byte vendor feature report
// without report IDs, and an 8-byte input report.
constexpr std::uint8_t kDescriptor[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00,
                                        0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x18, 0x09, 0x01,
                                        0xB1, 0x02, 0x95, 0x08, 0x09, 0x02, 0x81, 0x02, 0xC0};

class SimulatedHidSystem final : public HidSystem {
 public:
  explicit SimulatedHidSystem(std::shared_ptr<sim::Instrument> instrument)
      : instrument_(std::move(instrument)) {}
  ~SimulatedHidSystem() override {
    // The global close is named explicitly, since the member of that name would only erase a
    // number from the set. Numbers still open need no closing: the kernel never issued them.
    if (monitor_ >= 0) ::close(monitor_);
  }

  [[nodiscard]] std::string unavailable() const override { return {}; }

  std::vector<HidrawNode> listNodes() override {
    if (!instrument_->plugged()) return {};
    const HidAttributes ids = instrument_->attributes();
    return {HidrawNode{kNode, ids.vendorId, ids.productId}};
  }

  int open(const std::string& path, int) override {
    // Plugging is checked again here because the instrument can go after it was listed.
    if (path != kNode || !instrument_->plugged()) return -ENOENT;
    const std::lock_guard hold(lock_);
    // Numbers count up and are not used again, so a stale one gets -EBADF instead of reaching a
    // later open.
    const int fd = next_++;
    open_.insert(fd);
    return fd;
  }

  void close(int fd) override {
    const std::lock_guard hold(lock_);
    open_.erase(fd);
  }

  int ioctl(int fd, unsigned long request, void* argument) override {
    {
      // The lock covers only the lookup. A transfer can take long, and holding the lock through it
      // would block open and close on other threads.
      const std::lock_guard hold(lock_);
      if (open_.count(fd) == 0) return -EBADF;
    }
    if (request == HIDIOCGRDESCSIZE) {
      *static_cast<int*>(argument) = static_cast<int>(sizeof kDescriptor);
      return 0;
    }
    if (request == HIDIOCGRDESC) {
      auto* descriptor = static_cast<hidraw_report_descriptor*>(argument);
      std::memcpy(descriptor->value, kDescriptor, sizeof kDescriptor);
      return 0;
    }
    // Feature requests carry the buffer length inside the request code, so only their number field
    // can be compared. HIDIOCSFEATURE(25) has the same number as HIDIOCSFEATURE(0) and gives size
    // 25, which is also the result on success.
    const unsigned size = _IOC_SIZE(request);
    auto* bytes = static_cast<std::uint8_t*>(argument);
    if (_IOC_NR(request) == _IOC_NR(HIDIOCSFEATURE(0))) {
      return instrument_->setFeature(std::span<const std::uint8_t>(bytes, size))
                 ? static_cast<int>(size)
                 : -EPIPE;
    }
    if (_IOC_NR(request) == _IOC_NR(HIDIOCGFEATURE(0))) {
      return instrument_->getFeature(std::span<std::uint8_t>(bytes, size)) ? static_cast<int>(size)
                                                                           : -EPIPE;
    }
    return -ENOTTY;
  }

  ssize_t read(int, void*, std::size_t) override { return -EAGAIN; }
  int flock(int, int) override { return 0; }

  // No input report ever comes: sleep until the reader is told to stop.
  int waitReadable(int, int wakeFd) override {
    // Only the wake descriptor is polled, because the device's number means nothing to the kernel.
    pollfd wake{wakeFd, POLLIN, 0};
    const int n = ::poll(&wake, 1, -1);
    // An interrupting signal also returns 0, so 0 does not prove that the wake descriptor was
    // signalled.
    return n < 0 && errno != EINTR ? -errno : 0;
  }

  // A monitor that never reports: the instrument stays plugged in.
  int startMonitor() override {
    // A real descriptor that can be polled. Its counter starts at 0 and nothing here writes to it,
    // so it does not become readable.
    monitor_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return monitor_ >= 0 ? monitor_ : -errno;
  }
  std::vector<HidrawNotice> receiveNotices() override { return {}; }

 private:
  std::shared_ptr<sim::Instrument> instrument_;
  std::mutex lock_;
  std::set<int> open_;
  int next_ = 1000;
  int monitor_ = -1;
};

}  // namespace

std::shared_ptr<HidSystem> simulatedHidSystem(std::shared_ptr<sim::Instrument> instrument) {
  return std::make_shared<SimulatedHidSystem>(std::move(instrument));
}

}  // namespace hidflash::lin
