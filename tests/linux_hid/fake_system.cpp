/*
 * Simulates hidraw nodes and udev in memory, so that code written against HidSystem runs without
 * devices. The free functions play the part of the outside world: they change one process-wide
 * State, which FakeSystem reads when the code under test calls it. Both sides take the same mutex,
 * as tests and reader threads run at once. A report or removal goes into each matching handle and
 * then signals its eventfd, which wakes waitReadable; notices take the same path through the
 * monitor's eventfd. FakeSystem answers failures as negative errno values.
 */
#include "fake_system.h"

#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace hidflash::lin::fake {
namespace {

// One open descriptor of a node.
struct Handle {
  std::string path;
  bool gone = false;
  bool read = false;    // has been polled for input
  bool locked = false;  // holds the node's flock
  std::deque<std::vector<std::uint8_t>> input;
  // Signalled when input arrives or the node goes, so a waiting reader
  // sleeps in a real poll(2), as it does on a hidraw node.
  int event = -1;
};

struct State {
  std::mutex mutex;
  std::vector<Node> nodes;
  // Descriptors are numbers no real file has, so no call can reach one.
  std::map<int, Handle> handles;
  // Only ever counts up, even across reset, so a stale number is never handed out again and gives
  // -EBADF.
  int nextFd = 100000;
  std::deque<HidrawNotice> notices;
  // The eventfd of the system that last started a monitor, or -1. It is a borrowed copy: the
  // FakeSystem closes it.
  int monitorFd = -1;
  int systems = 0;
  std::map<std::string, int> opens;
  std::map<std::string, int> waits;
  std::vector<std::uint8_t> lastSent;
};

State& state() {
  static State s;
  return s;
}

// The caller must hold the mutex. The pointer goes into the vector, so it is good only until nodes
// are added or removed. Of two nodes with one path, the first is found.
Node* findNode(const std::string& path) {
  auto& nodes = state().nodes;
  const auto it =
      std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.path == path; });
  return it == nodes.end() ? nullptr : &*it;
}

// An eventfd is a counter: several signals before a read add up and wake the waiter once, so the
// waiter must look at the queue itself. The result can be ignored because a full counter is
// readable anyway.
void signalMonitor(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
}

void signalHandle(const Handle& handle) { signalMonitor(handle.event); }

class FakeSystem final : public HidSystem {
 public:
  explicit FakeSystem(std::string unavailable) : unavailable_(std::move(unavailable)) {
    const std::lock_guard lock(state().mutex);
    ++state().systems;
  }
  ~FakeSystem() override {
    const std::lock_guard lock(state().mutex);
    --state().systems;
    if (monitorFd_ >= 0) {
      // Another system may have started its monitor since; its descriptor must stay registered.
      // Clearing our own keeps udevNotice from writing to a closed number.
      if (state().monitorFd == monitorFd_) state().monitorFd = -1;
      ::close(monitorFd_);
    }
  }

  [[nodiscard]] std::string unavailable() const override { return unavailable_; }

  std::vector<HidrawNode> listNodes() override {
    const std::lock_guard lock(state().mutex);
    std::vector<HidrawNode> nodes;
    for (const Node& node : state().nodes) {
      // A node with entries 3 gives three equal elements in a row.
      for (int i = 0; i < node.entries; ++i) {
        nodes.push_back(HidrawNode{node.path, node.vendorId, node.productId});
      }
    }
    return nodes;
  }

  int open(const std::string& path, int) override {
    const std::lock_guard lock(state().mutex);
    Node* node = findNode(path);
    if (node == nullptr) return -ENOENT;
    // Counted before the failure check, so failed attempts show up in opens(); an unknown path
    // does not.
    ++state().opens[path];
    if (node->openFailures != 0) {
      // With failOpen(EACCES, 2) the count goes 2, 1, 0 and the third open succeeds. A negative
      // count is left alone, so it fails for good.
      if (node->openFailures > 0) --node->openFailures;
      return -node->openErrno;
    }
    const int event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (event < 0) return -errno;
    const int fd = state().nextFd++;
    state().handles[fd] = Handle{path, false, false, false, {}, event};
    return fd;
  }

  void close(int fd) override {
    const std::lock_guard lock(state().mutex);
    const auto found = state().handles.find(fd);
    if (found == state().handles.end()) return;
    ::close(found->second.event);
    state().handles.erase(found);
  }

  // The node's callbacks are copied under the lock and run after it is released: the mutex is not
  // recursive, so a callback that calls inputReport or udevNotice would otherwise deadlock.
  int ioctl(int fd, unsigned long request, void* argument) override {
    Node::Send send;
    Node::Get get;
    std::vector<std::uint8_t> descriptor;
    {
      const std::lock_guard lock(state().mutex);
      const auto handle = state().handles.find(fd);
      if (handle == state().handles.end()) return -EBADF;
      if (handle->second.gone) return -ENODEV;
      if (const Node* node = findNode(handle->second.path)) {
        send = node->sendFeature;
        get = node->getFeature;
        descriptor = node->descriptor;
      }
      // The request number also encodes the buffer length, so only the command part is compared;
      // this matches any report size.
      if (_IOC_NR(request) == _IOC_NR(HIDIOCSFEATURE(0))) {
        const auto* bytes = static_cast<const std::uint8_t*>(argument);
        // The length comes from the request: HIDIOCSFEATURE(25) records 25 bytes. They are kept
        // even if the node then refuses the report.
        state().lastSent.assign(bytes, bytes + _IOC_SIZE(request));
      }
    }
    const std::size_t size = _IOC_SIZE(request);
    const auto mapped = [](int result) { return result < 0 ? -EPIPE : result; };
    if (_IOC_NR(request) == _IOC_NR(HIDIOCSFEATURE(0))) {
      return send ? mapped(send(static_cast<const std::uint8_t*>(argument), size)) : -EPIPE;
    }
    if (_IOC_NR(request) == _IOC_NR(HIDIOCGFEATURE(0))) {
      return get ? mapped(get(static_cast<std::uint8_t*>(argument), size)) : -EPIPE;
    }
    if (request == HIDIOCGRDESCSIZE) {
      if (descriptor.empty()) return -EINVAL;
      *static_cast<int*>(argument) = static_cast<int>(descriptor.size());
      return 0;
    }
    if (request == HIDIOCGRDESC) {
      auto* out = static_cast<hidraw_report_descriptor*>(argument);
      if (descriptor.empty() || out->size > HID_MAX_DESCRIPTOR_SIZE) return -EINVAL;
      // The caller sets size beforehand. Asking for 10 bytes of a 35-byte descriptor copies 10,
      // and asking for more copies just the 35.
      std::copy_n(descriptor.begin(), std::min<std::size_t>(out->size, descriptor.size()),
                  out->value);
      return 0;
    }
    return -ENOTTY;
  }

  // One lock per node, held by one open file at a time, as flock does
  // across processes.
  int flock(int fd, int operation) override {
    const std::lock_guard lock(state().mutex);
    const auto found = state().handles.find(fd);
    if (found == state().handles.end()) return -EBADF;
    if ((operation & LOCK_UN) != 0) {
      found->second.locked = false;
      return 0;
    }
    // The handle itself is left out, so locking twice through one descriptor succeeds. Shared and
    // exclusive requests are treated alike, and a taken lock is refused at once. Closing the
    // holder frees the lock, since its entry is erased.
    const bool taken = std::any_of(state().handles.begin(), state().handles.end(), [&](auto& h) {
      return h.first != fd && h.second.path == found->second.path && h.second.locked;
    });
    if (taken) return -EWOULDBLOCK;
    found->second.locked = true;
    return 0;
  }

  ssize_t read(int fd, void* buffer, std::size_t size) override {
    const std::lock_guard lock(state().mutex);
    const auto found = state().handles.find(fd);
    if (found == state().handles.end()) return -EBADF;
    Handle& handle = found->second;
    if (handle.gone) return -EIO;
    if (handle.input.empty()) return -EAGAIN;
    const std::vector<std::uint8_t> report = std::move(handle.input.front());
    handle.input.pop_front();
    // One call takes one report; what does not fit the buffer is dropped with it, not kept for the
    // next read.
    const std::size_t n = std::min(size, report.size());
    std::copy_n(report.begin(), n, static_cast<std::uint8_t*>(buffer));
    return static_cast<ssize_t>(n);
  }

  // Blocks in poll(2) on the handle's event and `wakeFd`; the handle is not
  // closed while its reader waits (the reader closes it after its thread).
  int waitReadable(int fd, int wakeFd) override {
    int event = -1;
    {
      const std::lock_guard lock(state().mutex);
      const auto found = state().handles.find(fd);
      if (found == state().handles.end()) return -EBADF;
      found->second.read = true;
      // Counted once per call, not per turn of the loop below, so a wake-up that finds nothing
      // does not raise it.
      ++state().waits[found->second.path];
      event = found->second.event;
    }
    for (;;) {
      pollfd watched[2] = {{event, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      {
        const std::lock_guard lock(state().mutex);
        const Handle& handle = state().handles.at(fd);
        std::uint64_t count = 0;
        // Resets the counter, or poll would return at once forever. inputReport holds the same
        // lock while it queues and signals, so a report is either seen below or signals again
        // after this read.
        [[maybe_unused]] const auto n = ::read(event, &count, sizeof count);
        // The wake-up is checked first, so a stop wins over reports still queued. It is not
        // consumed here.
        if (::poll(&watched[1], 1, 0) > 0) return 0;
        // Queued input comes before the hang-up; on a removed node the read that follows then
        // gives -EIO.
        if (!handle.input.empty()) return 1;
        if (handle.gone) return -ENODEV;
      }
      if (::poll(watched, 2, -1) < 0 && errno != EINTR) return -errno;
      if (watched[1].revents != 0) return 0;
    }
  }

  int startMonitor() override {
    monitorFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (monitorFd_ < 0) return -errno;
    const std::lock_guard lock(state().mutex);
    state().monitorFd = monitorFd_;
    // Notices queued before the monitor existed arrive now.
    if (!state().notices.empty()) signalMonitor(monitorFd_);
    return monitorFd_;
  }

  std::vector<HidrawNotice> receiveNotices() override {
    const std::lock_guard lock(state().mutex);
    std::uint64_t count = 0;
    // Counter and queue are emptied under one lock, so the descriptor stays quiet until the next
    // notice.
    [[maybe_unused]] const auto n = ::read(monitorFd_, &count, sizeof count);
    std::vector<HidrawNotice> taken(state().notices.begin(), state().notices.end());
    state().notices.clear();
    return taken;
  }

 private:
  std::string unavailable_;
  int monitorFd_ = -1;
};

}  // namespace

std::shared_ptr<HidSystem> makeSystem(std::string unavailable) {
  return std::make_shared<FakeSystem>(std::move(unavailable));
}

void reset() {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  s.nodes.clear();
  s.notices.clear();
  s.lastSent.clear();
  s.opens.clear();
  s.waits.clear();
}

void addNode(Node node) {
  const std::lock_guard lock(state().mutex);
  state().nodes.push_back(std::move(node));
}

// Handles stay in the map until closed, marked gone for good: adding the path again does not
// revive them. The signal makes a sleeping reader return.
void removeNode(const std::string& path) {
  State& s = state();
  {
    const std::lock_guard lock(s.mutex);
    std::erase_if(s.nodes, [&](const Node& n) { return n.path == path; });
    for (auto& [fd, handle] : s.handles) {
      if (handle.path == path) {
        handle.gone = true;
        signalHandle(handle);
      }
    }
  }
}

void udevNotice(const std::string& action, const std::string& devnode) {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  s.notices.push_back(HidrawNotice{action, devnode});
  // With no monitor yet the notice just stays queued, and startMonitor signals it.
  if (s.monitorFd >= 0) signalMonitor(s.monitorFd);
}

std::size_t pendingNotices() {
  const std::lock_guard lock(state().mutex);
  return state().notices.size();
}

// Handles opened later do not get the report; with none open it is lost.
void inputReport(const std::string& path, std::vector<std::uint8_t> report) {
  State& s = state();
  {
    const std::lock_guard lock(s.mutex);
    for (auto& [fd, handle] : s.handles) {
      if (handle.path == path && !handle.gone) {
        handle.input.push_back(report);
        signalHandle(handle);
      }
    }
  }
}

std::size_t pendingInput(const std::string& path) {
  const std::lock_guard lock(state().mutex);
  std::size_t n = 0;
  for (const auto& [fd, handle] : state().handles) {
    // With two reports queued on a polled handle and two on one never polled, the result is 2.
    if (handle.path == path && handle.read) n += handle.input.size();
  }
  return n;
}

int readers(const std::string& path) {
  const std::lock_guard lock(state().mutex);
  return static_cast<int>(
      std::count_if(state().handles.begin(), state().handles.end(),
                    [&](const auto& h) { return h.second.path == path && h.second.read; }));
}

int waits(const std::string& path) {
  const std::lock_guard lock(state().mutex);
  const auto found = state().waits.find(path);
  return found == state().waits.end() ? 0 : found->second;
}

int openHandles(const std::string& path) {
  const std::lock_guard lock(state().mutex);
  return static_cast<int>(std::count_if(state().handles.begin(), state().handles.end(),
                                        [&](const auto& h) { return h.second.path == path; }));
}

int opens(const std::string& path) {
  const std::lock_guard lock(state().mutex);
  const auto found = state().opens.find(path);
  return found == state().opens.end() ? 0 : found->second;
}

int initialised() {
  const std::lock_guard lock(state().mutex);
  return state().systems;
}

std::vector<std::uint8_t> lastSent() {
  const std::lock_guard lock(state().mutex);
  return state().lastSent;
}

}  // namespace hidflash::lin::fake
