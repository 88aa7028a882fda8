/*
 * Imitates the hidapi and libudev C functions on top of one in-memory State, which tests change
 * through the hidflash::fake functions. Nodes feed enumeration, opening and feature transfers;
 * input reports go into a queue on each open handle, where hid_read_timeout waits for them. Udev
 * notices share one queue, and an eventfd makes the monitor's descriptor readable while some are
 * waiting. A single mutex guards the state, because tests and the threads of the code under test
 * may call in at the same time.
 */
#include "fake_system.h"

#include <hidapi.h>
#include <libudev.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

// The opaque types of the two libraries.
struct hid_device_ {
  std::string path;
  // Set by removeNode. The handle itself stays allocated until hid_close, so its holder sees
  // failing calls and not a dangling pointer.
  bool gone = false;
  bool read = false;  // hid_read_timeout has been called on it
  std::deque<std::vector<std::uint8_t>> input;
};
struct udev {
  int unused = 0;
};
struct udev_monitor {
  int fd = -1;
};
struct udev_device {
  std::string action;
  std::string devnode;
};

namespace hidflash::fake {
namespace {

struct State {
  std::mutex mutex;
  // Shared by the handles: a wake-up reaches every waiting reader, and each checks its own handle
  // again.
  std::condition_variable inputArrived;
  std::vector<Node> nodes;
  std::vector<hid_device_*> handles;
  std::deque<udev_device> notices;
  // The eventfd of the newest monitor, or -1 when there is none to wake.
  int monitorFd = -1;
  int initCount = 0;
  std::vector<std::uint8_t> lastSent;
};

State& state() {
  static State s;
  return s;
}

// The caller must hold the mutex and use the pointer only while holding it, since adding or
// removing a node can move the vector's elements.
Node* findNode(const std::string& path) {
  auto& nodes = state().nodes;
  const auto it =
      std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.path == path; });
  return it == nodes.end() ? nullptr : &*it;
}

}  // namespace

// Open handles and the init count are left as they are; hid_close and hid_exit take those back.
void reset() {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  s.nodes.clear();
  s.notices.clear();
  s.lastSent.clear();
}

void addNode(Node node) {
  const std::lock_guard lock(state().mutex);
  state().nodes.push_back(std::move(node));
}

void removeNode(const std::string& path) {
  State& s = state();
  {
    const std::lock_guard lock(s.mutex);
    std::erase_if(s.nodes, [&](const Node& n) { return n.path == path; });
    for (hid_device_* h : s.handles) {
      if (h->path == path) h->gone = true;
    }
  }
  s.inputArrived.notify_all();
}

void udevNotice(const std::string& action, const std::string& devnode) {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  s.notices.push_back(udev_device{action, devnode});
  // Written under the mutex, so the monitor cannot be closed between the check and the write.
  // Without a monitor the notice just waits in the queue.
  if (s.monitorFd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(s.monitorFd, &one, sizeof one);
  }
}

std::size_t pendingNotices() {
  const std::lock_guard lock(state().mutex);
  return state().notices.size();
}

void inputReport(const std::string& path, std::vector<std::uint8_t> report) {
  State& s = state();
  {
    const std::lock_guard lock(s.mutex);
    for (hid_device_* h : s.handles) {
      // Each handle gets its own copy, so one reader taking the report does not take it from
      // another.
      if (h->path == path && !h->gone) h->input.push_back(report);
    }
  }
  s.inputArrived.notify_all();
}

std::size_t pendingInput(const std::string& path) {
  const std::lock_guard lock(state().mutex);
  std::size_t n = 0;
  for (hid_device_* h : state().handles) {
    if (h->path == path && h->read) n += h->input.size();
  }
  return n;
}

int readers(const std::string& path) {
  const std::lock_guard lock(state().mutex);
  return static_cast<int>(
      std::count_if(state().handles.begin(), state().handles.end(),
                    [&](hid_device_* h) { return h->path == path && h->read; }));
}

int openHandles(const std::string& path) {
  const std::lock_guard lock(state().mutex);
  return static_cast<int>(std::count_if(state().handles.begin(), state().handles.end(),
                                        [&](hid_device_* h) { return h->path == path; }));
}

int initialised() {
  const std::lock_guard lock(state().mutex);
  return state().initCount;
}

std::vector<std::uint8_t> lastSent() {
  const std::lock_guard lock(state().mutex);
  return state().lastSent;
}

}  // namespace hidflash::fake

using hidflash::fake::state;

extern "C" {

int hid_init(void) {
  const std::lock_guard lock(state().mutex);
  ++state().initCount;
  return 0;
}

int hid_exit(void) {
  const std::lock_guard lock(state().mutex);
  --state().initCount;
  return 0;
}

hid_device_info* hid_enumerate(unsigned short, unsigned short) {
  const std::lock_guard lock(state().mutex);
  hid_device_info* head = nullptr;
  // tail points at the link to fill next, which keeps the entries in node order. A node with
  // entries = 2 gives two neighbours with the same path, and one with 0 is not listed.
  hid_device_info** tail = &head;
  for (const auto& node : state().nodes) {
    for (int i = 0; i < node.entries; ++i) {
      auto* info = new hid_device_info{};
      info->path = strdup(node.path.c_str());
      info->vendor_id = node.vendorId;
      info->product_id = node.productId;
      *tail = info;
      tail = &info->next;
    }
  }
  return head;
}

void hid_free_enumeration(hid_device_info* devices) {
  while (devices != nullptr) {
    hid_device_info* next = devices->next;
    // The path came from strdup and the entry from new, so they are released by free and delete
    // respectively.
    std::free(devices->path);
    delete devices;
    devices = next;
  }
}

hid_device* hid_open_path(const char* path) {
  const std::lock_guard lock(state().mutex);
  hidflash::fake::Node* node = hidflash::fake::findNode(path);
  if (node == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  if (node->openFailures != 0) {
    // A positive count runs down: 2 fails two opens and lets the third through. A negative count
    // is not touched, so the node keeps failing.
    if (node->openFailures > 0) --node->openFailures;
    errno = node->openErrno;
    return nullptr;
  }
  auto* handle = new hid_device_{path, false, false, {}};
  state().handles.push_back(handle);
  return handle;
}

// No read may still be running on the handle: hid_read_timeout gives up the mutex while it waits
// and looks at the handle again afterwards.
void hid_close(hid_device* handle) {
  const std::lock_guard lock(state().mutex);
  std::erase(state().handles, handle);
  delete handle;
}

int hid_send_feature_report(hid_device* handle, const unsigned char* data, size_t length) {
  // The callback is copied under the mutex and called after it is released. It may then call
  // functions such as removeNode without deadlocking, and the copy outlives the node.
  std::function<int(const std::uint8_t*, std::size_t)> send;
  {
    const std::lock_guard lock(state().mutex);
    if (handle->gone) return -1;
    // Recorded before the node answers, so a report whose transfer then fails is still seen by
    // lastSent.
    state().lastSent.assign(data, data + length);
    const hidflash::fake::Node* node = hidflash::fake::findNode(handle->path);
    if (node != nullptr) send = node->sendFeature;
  }
  return send ? send(data, length) : -1;
}

int hid_get_feature_report(hid_device* handle, unsigned char* data, size_t length) {
  std::function<int(std::uint8_t*, std::size_t)> get;
  {
    const std::lock_guard lock(state().mutex);
    if (handle->gone) return -1;
    const hidflash::fake::Node* node = hidflash::fake::findNode(handle->path);
    if (node != nullptr) get = node->getFeature;
  }
  return get ? get(data, length) : -1;
}

int hid_read_timeout(hid_device* handle, unsigned char* data, size_t length, int milliseconds) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  // Set before the wait, so readers() counts a handle whose first read is still blocked.
  handle->read = true;
  s.inputArrived.wait_for(lock, std::chrono::milliseconds(milliseconds),
                          [&] { return handle->gone || !handle->input.empty(); });
  // Removal wins over reports still queued. Otherwise an empty queue here means the time ran out,
  // which returns 0.
  if (handle->gone) return -1;
  if (handle->input.empty()) return 0;
  const std::vector<std::uint8_t> report = std::move(handle->input.front());
  handle->input.pop_front();
  // A report longer than the buffer is cut and its rest dropped: 64 bytes read into 8 return 8,
  // and the next read starts with the next report.
  const std::size_t n = std::min(length, report.size());
  std::copy_n(report.begin(), n, data);
  return static_cast<int>(n);
}

const wchar_t* hid_error(hid_device*) { return L"fake hidapi error"; }

struct udev* udev_new(void) {
  return new udev{};
}

struct udev* udev_unref(struct udev* context) {
  delete context;
  return nullptr;
}

struct udev_monitor* udev_monitor_new_from_netlink(struct udev*, const char*) {
  auto* monitor = new udev_monitor{};
  // Non-blocking, because the eventfd is read with the mutex held and a read of a zero counter
  // would otherwise hang there.
  monitor->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const std::lock_guard lock(state().mutex);
  state().monitorFd = monitor->fd;
  if (!state().notices.empty()) {
    // Notices queued before the monitor existed arrive now.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(monitor->fd, &one, sizeof one);
  }
  return monitor;
}

int udev_monitor_filter_add_match_subsystem_devtype(struct udev_monitor*, const char*,
                                                    const char*) {
  return 0;
}

int udev_monitor_enable_receiving(struct udev_monitor*) { return 0; }

int udev_monitor_get_fd(struct udev_monitor* monitor) { return monitor->fd; }

// Hands out one notice per call, and the caller owns it until udev_device_unref. The descriptor
// stays readable until a call finds the queue empty and returns null, so a caller that stops
// earlier is woken again.
struct udev_device* udev_monitor_receive_device(struct udev_monitor* monitor) {
  const std::lock_guard lock(state().mutex);
  if (state().notices.empty()) {
    std::uint64_t count = 0;
    // Reading resets the counter, however many notices were written. The mutex keeps a new notice
    // from slipping in between the empty check and this read, which would lose its wake-up.
    [[maybe_unused]] const auto n = ::read(monitor->fd, &count, sizeof count);
    return nullptr;
  }
  auto* device = new udev_device(state().notices.front());
  state().notices.pop_front();
  return device;
}

struct udev_monitor* udev_monitor_unref(struct udev_monitor* monitor) {
  {
    const std::lock_guard lock(state().mutex);
    // Cleared before the close, so udevNotice cannot write to a closed descriptor. The comparison
    // leaves a newer monitor's descriptor in place.
    if (state().monitorFd == monitor->fd) state().monitorFd = -1;
  }
  ::close(monitor->fd);
  delete monitor;
  return nullptr;
}

const char* udev_device_get_action(struct udev_device* device) { return device->action.c_str(); }

const char* udev_device_get_devnode(struct udev_device* device) {
  // An empty devnode stands for a device without a node and is reported as null.
  return device->devnode.empty() ? nullptr : device->devnode.c_str();
}

struct udev_device* udev_device_unref(struct udev_device* device) {
  delete device;
  return nullptr;
}

}  // extern "C"
