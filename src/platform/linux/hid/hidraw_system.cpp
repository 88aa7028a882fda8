#include "platform/linux/hid/hidraw_system.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace hidflash::lin {

namespace {

// HID_ID of the parent "hid" device: "<bus>:<vendor>:<product>", each in hex
// ("0003:0000FF4D:0000F521"). False when the text is not of that form.
bool parseHidId(const char* text, std::uint16_t& vendor, std::uint16_t& product) {
  if (text == nullptr) return false;
  unsigned long fields[3] = {};
  const char* at = text;
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    errno = 0;
    fields[i] = std::strtoul(at, &end, 16);
    if (end == at || errno != 0) return false;
    if (i < 2 && *end != ':') return false;
    at = end + 1;
  }
  if (fields[1] > 0xFFFF || fields[2] > 0xFFFF) return false;
  vendor = static_cast<std::uint16_t>(fields[1]);
  product = static_cast<std::uint16_t>(fields[2]);
  return true;
}

class LinuxHidSystem final : public HidSystem {
 public:
  LinuxHidSystem() : udev_(udev_new()) {
    if (udev_ == nullptr) {
      const int error = errno != 0 ? errno : ENOMEM;
      reason_ = "cannot create a udev context: " + std::system_category().message(error);
    }
  }
  ~LinuxHidSystem() override {
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    if (udev_ != nullptr) udev_unref(udev_);
  }

  [[nodiscard]] std::string unavailable() const override { return reason_; }

  std::vector<HidrawNode> listNodes() override {
    std::vector<HidrawNode> nodes;
    if (udev_ == nullptr) return nodes;
    udev_enumerate* all = udev_enumerate_new(udev_);
    if (all == nullptr) return nodes;
    if (udev_enumerate_add_match_subsystem(all, "hidraw") >= 0 &&
        udev_enumerate_scan_devices(all) >= 0) {
      udev_list_entry* entry = nullptr;
      udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(all)) {
        udev_device* device = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
        if (device == nullptr) continue;  // gone since the scan
        const char* devnode = udev_device_get_devnode(device);
        HidrawNode node;
        if (devnode != nullptr) node.devnode = devnode;
        // The parent belongs to `device`; it is released with it.
        udev_device* hid = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr);
        if (hid == nullptr || !parseHidId(udev_device_get_property_value(hid, "HID_ID"),
                                          node.vendorId, node.productId)) {
          node.vendorId = 0;
          node.productId = 0;
        }
        if (!node.devnode.empty()) nodes.push_back(std::move(node));
        udev_device_unref(device);
      }
    }
    udev_enumerate_unref(all);
    return nodes;
  }

  int open(const std::string& path, int flags) override {
    const int fd = ::open(path.c_str(), flags);
    return fd >= 0 ? fd : -errno;
  }

  void close(int fd) override { ::close(fd); }

  int ioctl(int fd, unsigned long request, void* argument) override {
    const int result = ::ioctl(fd, request, argument);
    return result >= 0 ? result : -errno;
  }

  ssize_t read(int fd, void* buffer, std::size_t size) override {
    const ssize_t n = ::read(fd, buffer, size);
    return n >= 0 ? n : -errno;
  }

  int flock(int fd, int operation) override {
    int result = 0;
    do {
      result = ::flock(fd, operation);
    } while (result < 0 && errno == EINTR);
    return result >= 0 ? 0 : -errno;
  }

  int waitReadable(int fd, int wakeFd) override {
    pollfd watched[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int n = ::poll(watched, 2, -1);
    if (n < 0) return errno == EINTR ? 0 : -errno;
    if (watched[1].revents != 0) return 0;
    if ((watched[0].revents & POLLIN) != 0) return 1;
    // hidraw reports an unplugged device as POLLERR | POLLHUP.
    return -ENODEV;
  }

  int startMonitor() override {
    if (udev_ == nullptr || monitor_ != nullptr) return -EINVAL;
    // With udevd running, the "udev" source reports a node once udev has
    // applied its rules, permissions included, so a node a rule opens to
    // the user is ready when the notice comes. Without udevd (a container,
    // a minimal system) that source stays silent: listen to the kernel,
    // whose devtmpfs has made the node before it sends the notice.
    const char* source = ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    errno = 0;
    monitor_ = udev_monitor_new_from_netlink(udev_, source);
    if (monitor_ == nullptr) return -(errno != 0 ? errno : ENOMEM);
    int result = udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr);
    if (result >= 0) result = udev_monitor_enable_receiving(monitor_);
    if (result < 0) return result;  // libudev returns -errno
    return udev_monitor_get_fd(monitor_);
  }

  std::vector<HidrawNotice> receiveNotices() override {
    std::vector<HidrawNotice> notices;
    if (monitor_ == nullptr) return notices;
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
      HidrawNotice notice;
      if (const char* action = udev_device_get_action(device)) notice.action = action;
      if (const char* node = udev_device_get_devnode(device)) notice.devnode = node;
      notices.push_back(std::move(notice));
      udev_device_unref(device);
    }
    return notices;
  }

 private:
  udev* udev_;
  udev_monitor* monitor_ = nullptr;
  std::string reason_;
};

}  // namespace

std::shared_ptr<HidSystem> linuxHidSystem() { return std::make_shared<LinuxHidSystem>(); }

}  // namespace hidflash::lin
