#include "platform/linux/hid/linux_hid_controller.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

#include "platform/device_list.h"
#include "platform/linux/hid/hidraw_system.h"
#include "platform/linux/hid/linux_hid_device.h"
#include "platform/linux/hid/report_descriptor.h"
#include "platform/linux/transfer_wait.h"
#include "protocol/commands.h"

namespace hidflash::lin {

namespace {

// The kernel's HID_MAX_DESCRIPTOR_SIZE.
constexpr std::size_t kMaxDescriptor = 4096;

std::string errnoText(int error) { return std::system_category().message(error); }

std::vector<std::uint8_t> readSysfsDescriptor(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::vector<std::uint8_t> bytes(kMaxDescriptor);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// The descriptor straight from the open node, for systems without sysfs.
std::vector<std::uint8_t> readIoctlDescriptor(HidSystem& system, int fd) {
  std::vector<std::uint8_t> bytes;
  int size = 0;
  if (system.ioctl(fd, HIDIOCGRDESCSIZE, &size) >= 0 && size > 0) {
    hidraw_report_descriptor descriptor{};
    descriptor.size = static_cast<std::uint32_t>(std::min<int>(size, HID_MAX_DESCRIPTOR_SIZE));
    if (system.ioctl(fd, HIDIOCGRDESC, &descriptor) >= 0) {
      bytes.assign(descriptor.value, descriptor.value + descriptor.size);
    }
  }
  return bytes;
}

bool isInstrument(const DeviceKey& node) {
  return node.vendorId == kInstrumentVendorId && node.productId == kInstrumentProductId;
}

}  // namespace

struct LinuxHidController::Impl : DeviceBackend {
  Impl(LinuxHidController& controller, LinuxHidOptions settings)
      : owner(controller), options(std::move(settings)) {}
  ~Impl() override;

  // DeviceBackend.
  std::vector<DeviceKey> presentDevices() override;
  Opened openDevice(const DeviceKey& key) override;
  void retireDevice(const HidDevicePtr& device) override;

  void log(const std::string& line) const;
  void load();
  void startMonitor();
  void onMonitor();
  // A failure of the instrument's node: `claim` false when open(2) failed,
  // true when its flock did. Logged and told to the sink once per cause.
  void reportOpenFailure(const std::string& path, bool claim, int error);
  InputReader::Handler inputHandler(const std::shared_ptr<LinuxHidDevice>& device);

  LinuxHidController& owner;
  LinuxHidOptions options;
  std::shared_ptr<HidSystem> system;
  std::unique_ptr<QSocketNotifier> notifier;
  HidEvents* sink = nullptr;
  DeviceList list{*this};
  // Failures of the instrument's nodes already reported, by path: whether
  // the claim failed (not the open), and the errno.
  std::map<std::string, std::pair<bool, int>> loggedFailures;
  // Looks again, while an instrument is claimed by another program, whether
  // it has let go (that makes no udev notice).
  QTimer claimRetry;
  bool started = false;
  bool passRun = false;
};

LinuxHidController::Impl::~Impl() {
  notifier.reset();
  // Devices may outlive the controller in the hands of the tool; their
  // readers post to the controller, so they stop here.
  for (const auto& device : list.devices()) {
    std::static_pointer_cast<LinuxHidDevice>(device)->stopReader();
  }
}

void LinuxHidController::Impl::log(const std::string& line) const {
  if (options.log) {
    options.log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void LinuxHidController::Impl::load() {
  auto candidate = options.system != nullptr ? options.system : linuxHidSystem();
  const std::string reason = candidate->unavailable();
  if (!reason.empty()) {
    log("hidflash: HID devices unavailable: " + reason + "; no device will be listed");
    return;
  }
  system = std::move(candidate);
}

void LinuxHidController::Impl::startMonitor() {
  claimRetry.setSingleShot(true);
  claimRetry.setInterval(options.claimRetryMs);
  QObject::connect(&claimRetry, &QTimer::timeout, &owner, [this] { list.refresh(false); });

  const int fd = system->startMonitor();
  if (fd < 0) {
    log("hidflash: cannot watch for HID devices through udev (" + errnoText(-fd) +
        "); devices plugged in later will not be seen");
    return;
  }
  notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, &owner, [this] {
    // A notice that comes while a feature transfer is in flight waits for
    // it: the handlers it runs must not interleave with the exchange.
    if (transferInFlight()) {
      notifier->setEnabled(false);
      postToTool(&owner, [this] {
        notifier->setEnabled(true);
        onMonitor();
      });
      return;
    }
    onMonitor();
  });
}

void LinuxHidController::Impl::onMonitor() {
  bool nodesChanged = false;
  for (const HidrawNotice& notice : system->receiveNotices()) {
    if (notice.action == "add") {
      nodesChanged = true;
    } else if (notice.action == "remove") {
      nodesChanged = true;
      // Unplugged and plugged in again before the list is refreshed, a
      // device can come back under the same node and identifiers; the
      // object listed for it holds a descriptor of the old node, which will
      // never work again, so it must still count as removed.
      if (!notice.devnode.empty()) list.noteRemoved(notice.devnode);
    }
  }
  // Before the start-up pass the list is empty and the pass will see every
  // node anyway.
  if (nodesChanged && passRun) list.refresh(false);
}

std::vector<DeviceKey> LinuxHidController::Impl::presentDevices() {
  std::vector<DeviceKey> nodes;
  for (HidrawNode& node : system->listNodes()) {
    if (node.devnode.empty()) continue;
    nodes.push_back(DeviceKey{std::move(node.devnode), node.vendorId, node.productId});
  }
  // A node that is gone may come back: its next failure is worth a line.
  std::erase_if(loggedFailures, [&](const auto& entry) {
    return std::none_of(nodes.begin(), nodes.end(),
                        [&](const DeviceKey& node) { return node.path == entry.first; });
  });
  return nodes;
}

void LinuxHidController::Impl::retireDevice(const HidDevicePtr& device) {
  std::static_pointer_cast<LinuxHidDevice>(device)->vanish();
}

DeviceBackend::Opened LinuxHidController::Impl::openDevice(const DeviceKey& node) {
  const HidAttributes ids{node.vendorId, node.productId};
  // Identifiers come from udev (the HID_ID of the node's parent), so no node
  // is opened to learn them. Only the instrument's nodes are opened; every
  // other HID device of the system (keyboards, mice, another user's devices)
  // is listed as it is and never opened.
  if (!isInstrument(node)) {
    return {std::make_shared<LinuxHidDevice>(system, -1, node.path, ids, ReportDescriptorSummary{},
                                             nullptr),
            true};
  }
  const int fd = system->open(node.path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    reportOpenFailure(node.path, false, -fd);
    return {nullptr, true};
  }
  // The claim: the kernel lets any number of programs open the node, so the
  // node is locked for as long as this copy keeps it open. flock holds
  // across processes, users and paths to the same node; a second copy of
  // the tool finds the lock taken and leaves the instrument alone, so no
  // two copies ever write to one instrument.
  const int claim = system->flock(fd, LOCK_EX | LOCK_NB);
  if (claim < 0) {
    system->close(fd);
    reportOpenFailure(node.path, true, -claim);
    // The other copy's going makes no udev notice: look again later.
    if (claim == -EWOULDBLOCK) claimRetry.start();
    return {nullptr, true};
  }
  loggedFailures.erase(node.path);
  std::vector<std::uint8_t> descriptor;
  const std::size_t slash = node.path.rfind('/');
  const std::string name = node.path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (!name.empty()) {
    descriptor =
        readSysfsDescriptor(options.sysfsHidraw + "/" + name + "/device/report_descriptor");
  }
  if (descriptor.empty()) descriptor = readIoctlDescriptor(*system, fd);
  return {std::make_shared<LinuxHidDevice>(system, fd, node.path, ids,
                                           parseReportDescriptor(descriptor),
                                           [this](const std::string& line) { log(line); }),
          true};
}

void LinuxHidController::Impl::reportOpenFailure(const std::string& path, bool claim, int error) {
  // One line per node and cause: each udev notice refreshes the list, and a
  // node nobody may open would otherwise repeat its line every time. A new
  // cause for the same node is a new line.
  const std::pair<bool, int> cause{claim, error};
  const auto logged = loggedFailures.find(path);
  if (logged != loggedFailures.end() && logged->second == cause) return;
  loggedFailures[path] = cause;

  HidUnavailable kind = HidUnavailable::Failed;
  std::string line;
  if (claim) {
    line = "hidflash: cannot claim " + path + ": " + errnoText(error);
    if (error == EWOULDBLOCK) {
      kind = HidUnavailable::InUse;
      line += "; another copy of hidflash is using the instrument";
    }
  } else {
    line = "hidflash: cannot open " + path + ": " + errnoText(error);
    if (error == EACCES || error == EPERM) {
      kind = HidUnavailable::NoAccess;
      line +=
          "; to give the logged-in user access, install the udev rule 70-hidflash.rules "
          "(TAG+=\"uaccess\") into /usr/lib/udev/rules.d and replug the device";
    }
  }
  log(line);
  // The operator sees the window, not this line: the tool says it there.
  if (sink != nullptr) sink->HIDDeviceUnavailable(path, kind, error);
}

InputReader::Handler LinuxHidController::Impl::inputHandler(
    const std::shared_ptr<LinuxHidDevice>& device) {
  // Runs on the UI thread, only while the controller exists: its queued
  // calls are dropped with it and its readers are stopped before.
  return
      [this, weak = std::weak_ptr<LinuxHidDevice>(device)](std::span<const std::uint8_t> report) {
        const auto held = weak.lock();
        if (held == nullptr || sink == nullptr) return;
        // hidraw delivers a report as the device sent it: with the ID byte first
        // only when the device uses report IDs. The handler gets the ID apart,
        // 0 for a device without IDs, as on Windows.
        if (held->usesReportIds() && !report.empty()) {
          sink->HIDDeviceData(held, report[0], report.subspan(1));
        } else {
          sink->HIDDeviceData(held, 0, report);
        }
      };
}

LinuxHidController::LinuxHidController(QObject* parent)
    : LinuxHidController(LinuxHidOptions{}, parent) {}

LinuxHidController::LinuxHidController(LinuxHidOptions options, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>(*this, std::move(options))) {
  impl_->load();
}

LinuxHidController::~LinuxHidController() = default;

bool LinuxHidController::available() const { return impl_->system != nullptr; }

void LinuxHidController::setEventSink(HidEvents* sink) {
  impl_->sink = sink;
  impl_->list.setEventSink(sink);
}

void LinuxHidController::start() {
  if (!available() || impl_->started) return;
  impl_->started = true;
  // Watch first, then list: a node that appears in between is seen by the
  // pass or by the refresh its notice causes, never by neither.
  impl_->startMonitor();
  QMetaObject::invokeMethod(
      this,
      [this] {
        impl_->passRun = true;
        impl_->list.refresh(true);
      },
      Qt::QueuedConnection);
}

void LinuxHidController::enumerate(const EnumerateFn& visit) { impl_->list.enumerate(visit); }

bool LinuxHidController::checkOut(const HidDevicePtr& device) {
  const HidDevicePtr listed = impl_->list.find(device.get());
  if (listed == nullptr) return false;
  const auto own = std::static_pointer_cast<LinuxHidDevice>(listed);
  // Held back while a feature transfer is in flight (transfer_wait.h).
  auto post = [this](std::function<void()> call) { postToTool(this, std::move(call)); };
  return own->startReader(std::move(post), impl_->inputHandler(own));
}

}  // namespace hidflash::lin
