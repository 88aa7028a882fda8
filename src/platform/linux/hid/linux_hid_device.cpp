#include "platform/linux/hid/linux_hid_device.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>

#include <QLoggingCategory>
#include <QString>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/linux/transfer_wait.h"
#include "platform/transfer_log.h"

namespace hidflash::lin {

namespace {
// Every feature transfer, off unless QT_LOGGING_RULES="hidflash.hid.debug=true".
Q_LOGGING_CATEGORY(lcHid, "hidflash.hid", QtWarningMsg)

// The cause of a failed transfer as the developer log gives it.
std::string failureCause(int result, std::size_t wanted) {
  if (result < 0) {
    return std::system_category().message(-result) + ", errno " + std::to_string(-result);
  }
  return std::to_string(result) + " of " + std::to_string(wanted) + " bytes";
}

void logTransfer(bool set, bool ok, std::span<const std::uint8_t> report,
                 const std::string& cause) {
  if (!lcHid().isDebugEnabled()) return;
  qCDebug(lcHid).noquote() << QString::fromStdString(transferLine(set, ok, report, cause));
}

void logTransfer(bool set, int result, std::span<const std::uint8_t> report) {
  if (!lcHid().isDebugEnabled()) return;
  const bool ok = result >= 0 && static_cast<std::size_t>(result) >= report.size();
  logTransfer(set, ok, report, ok ? std::string() : failureCause(result, report.size()));
}

constexpr char kClosed[] = "node closed: the device was removed";
}  // namespace

LinuxHidDevice::LinuxHidDevice(std::shared_ptr<HidSystem> system, int fd, std::string path,
                               HidAttributes ids, ReportDescriptorSummary descriptor, Log log)
    : system_(std::move(system)),
      fd_(fd),
      path_(std::move(path)),
      ids_(ids),
      descriptor_(descriptor),
      log_(std::move(log)) {}

LinuxHidDevice::~LinuxHidDevice() { vanish(); }

void LinuxHidDevice::vanish() {
  reader_.reset();
  if (fd_ >= 0) {
    system_->close(fd_);
    fd_ = -1;
  }
}

// hidraw's feature ioctls take the whole report with the report ID in byte 0
// (0 for a device without IDs: the kernel then leaves that byte off the wire)
// and return the number of bytes transferred counting that byte, so a
// complete transfer returns the span's length. The kernel never copies more
// than the length encoded in the request, so a longer answer is cut to the
// span.
bool LinuxHidDevice::setFeature(std::span<const std::uint8_t> report) {
  if (report.empty()) return false;
  if (fd_ < 0) {
    logTransfer(true, false, report, kClosed);
    return false;
  }
  std::vector<std::uint8_t> buffer(report.begin(), report.end());  // the ioctl takes it writable
  const int fd = fd_;
  const int n = runTransfer([&] {
    return system_->ioctl(fd, HIDIOCSFEATURE(static_cast<unsigned>(buffer.size())), buffer.data());
  });
  logTransfer(true, n, report);
  return transferred("sending a feature report", n, report.size());
}

bool LinuxHidDevice::getFeature(std::span<std::uint8_t> report) {
  if (report.empty()) return false;
  if (fd_ < 0) {
    logTransfer(false, false, report, kClosed);
    return false;
  }
  const int fd = fd_;
  const int n = runTransfer([&] {
    return system_->ioctl(fd, HIDIOCGFEATURE(static_cast<unsigned>(report.size())), report.data());
  });
  logTransfer(false, n, report);
  return transferred("reading a feature report", n, report.size());
}

bool LinuxHidDevice::runBatch(const std::function<void()>& batch) {
  // A close asked for meanwhile refuses the batch as it refuses a transfer;
  // the transfers then made one by one fail at once.
  runTransfer([&] {
    batch();
    return 0;
  });
  return true;
}

bool LinuxHidDevice::transferred(const char* what, int result, std::size_t wanted) {
  if (result >= 0 && static_cast<std::size_t>(result) >= wanted) {
    lastFailure_.clear();
    return true;
  }
  // The exchange above retries on its own; one line per cause is enough to
  // tell a stalled instrument (EPIPE) from a vanished one (ENODEV, EIO). The
  // developer log (hidflash.hid) has every failure with its errno.
  const std::string cause =
      result < 0 ? std::system_category().message(-result)
                 : std::to_string(result) + " of " + std::to_string(wanted) + " bytes";
  const std::string line = "hidflash: " + path_ + ": " + what + " failed: " + cause;
  if (line != lastFailure_ && log_) log_(line);
  lastFailure_ = line;
  return false;
}

bool LinuxHidDevice::startReader(InputReader::Post post, InputReader::Handler handler) {
  if (reader_ != nullptr) return true;
  if (fd_ < 0) return false;
  // Each open hidraw file has its own input queue: the reader reads from its
  // own, and the UI thread's feature transfers never wait behind a read.
  const int own = system_->open(path_, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (own < 0) {
    if (log_) {
      log_("hidflash: cannot open " + path_ +
           " for input reports: " + std::system_category().message(-own));
    }
    return false;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int error = errno;
    system_->close(own);
    if (log_) {
      log_("hidflash: cannot read input reports of " + path_ + ": " +
           std::system_category().message(error));
    }
    return false;
  }
  reader_ = std::make_unique<InputReader>(system_, own, wake, std::move(post), std::move(handler));
  return true;
}

}  // namespace hidflash::lin
