// hidflash-usb-instrument: the simulated instrument as a real USB device.
// A configfs gadget with one FunctionFS function on a UDC (dummy_hcd in the
// rig's guest): the guest's own USB host controller enumerates it, the
// kernel's USB HID driver binds to it, and this program answers the HID
// interface's control requests on ep0: the report descriptor, SET_IDLE,
// and SET_REPORT/GET_REPORT from the simulated instrument.
//
// Unplugging unbinds the gadget from the UDC; plugging binds it again.
// SIGUSR1 and SIGUSR2 do the same from outside; SIGTERM ends the program
// (the gadget is unbound, and flash, cells and the summary go to --out).
//
// Wire faults (--wire-fault) act on the control transfer itself: a STALL
// (the host gets EPIPE), a request never answered (the host's control
// timeout ends it), the gadget unbound with the request in flight, or a
// GET_REPORT answered with fewer bytes than the report.
//
// On USB a SET_REPORT's data arrive with the request; FunctionFS acknowledges
// the transfer when the data are read. A failed SET (fail-set, or an unplug
// at a SET) is therefore a lost command: the transfer itself succeeds, and an
// unplug takes effect before the next request.
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "instrument_host.h"

namespace {

using hidflash::kernel_rig::InstrumentHost;
namespace fs = std::filesystem;

constexpr const char* kUsage =
    R"(  --udc NAME               the UDC to bind to (default: the first one)
SIGUSR1 unplugs the device, SIGUSR2 plugs it in again; SIGTERM ends.
)";
constexpr const char* kGadget = "/sys/kernel/config/usb_gadget/hidflash";
constexpr const char* kMount = "/run/hidflash-ffs";

constexpr std::uint8_t kHidDescriptor = 0x21;
constexpr std::uint8_t kReportDescriptor = 0x22;
constexpr std::uint8_t kGetReport = 0x01;
constexpr std::uint8_t kSetReport = 0x09;
constexpr std::uint8_t kSetIdle = 0x0A;
constexpr std::uint8_t kFeature = 3;

struct __attribute__((packed)) HidClassDescriptor {
  std::uint8_t bLength = 9;
  std::uint8_t bDescriptorType = kHidDescriptor;
  std::uint16_t bcdHID = 0x0111;
  std::uint8_t bCountryCode = 0;
  std::uint8_t bNumDescriptors = 1;
  std::uint8_t bReportType = kReportDescriptor;
  std::uint16_t wReportLength = 0;
};

struct __attribute__((packed)) SpeedDescriptors {
  usb_interface_descriptor interface;
  HidClassDescriptor hid;
  usb_endpoint_descriptor_no_audio in;  // the HID driver needs an interrupt IN endpoint
};

struct __attribute__((packed)) Descriptors {
  usb_functionfs_descs_head_v2 header;
  std::uint32_t fsCount;
  std::uint32_t hsCount;
  SpeedDescriptors fs;
  SpeedDescriptors hs;
};

constexpr char kInterfaceName[] = "YF-16 HID";
struct __attribute__((packed)) Strings {
  usb_functionfs_strings_head header;
  std::uint16_t language;
  char text[sizeof kInterfaceName];
};

SpeedDescriptors speed(std::uint16_t reportLength, std::uint16_t packet, std::uint8_t interval) {
  SpeedDescriptors d{};
  d.interface.bLength = USB_DT_INTERFACE_SIZE;
  d.interface.bDescriptorType = USB_DT_INTERFACE;
  d.interface.bNumEndpoints = 1;
  d.interface.bInterfaceClass = USB_CLASS_HID;
  d.interface.iInterface = 1;
  d.hid.wReportLength = reportLength;
  d.in.bLength = USB_DT_ENDPOINT_SIZE;
  d.in.bDescriptorType = USB_DT_ENDPOINT;
  d.in.bEndpointAddress = 1 | USB_DIR_IN;
  d.in.bmAttributes = USB_ENDPOINT_XFER_INT;
  d.in.wMaxPacketSize = packet;
  d.in.bInterval = interval;
  return d;
}

bool writeText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  const std::string line = text + "\n";
  const bool ok =
      fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    std::cerr << "hidflash-usb-instrument: cannot write '" << text << "' to " << path << ": "
              << std::strerror(error) << "\n";
  }
  return ok;
}

// Removes the gadget: unbound, FunctionFS unmounted, configfs entries gone
// (children first, as configfs wants).
void removeGadget() {
  const std::string g = kGadget;
  if (!fs::exists(g)) return;
  std::ifstream udc(g + "/UDC");
  std::string bound;
  std::getline(udc, bound);
  if (!bound.empty()) writeText(g + "/UDC", "");
  ::umount(kMount);
  ::unlink((g + "/configs/c.1/ffs.instrument").c_str());
  for (const char* dir : {"/configs/c.1/strings/0x409", "/configs/c.1", "/functions/ffs.instrument",
                          "/strings/0x409", ""}) {
    ::rmdir((g + dir).c_str());
  }
}

class UsbInstrument {
 public:
  UsbInstrument(InstrumentHost& host, std::string udc) : host_(host), udc_(std::move(udc)) {}

  ~UsbInstrument() {
    if (binder_.joinable()) binder_.join();
  }

  // The gadget in configfs, FunctionFS mounted, descriptors written.
  bool setUp() {
    removeGadget();  // left over from a run that did not end
    const std::string g = kGadget;
    const auto ids = host_.options().config.ids;
    char hex[8];
    std::error_code ec;
    fs::create_directories(g + "/strings/0x409", ec);
    fs::create_directories(g + "/functions/ffs.instrument", ec);
    fs::create_directories(g + "/configs/c.1/strings/0x409", ec);
    std::snprintf(hex, sizeof hex, "0x%04x", ids.vendorId);
    bool ok = writeText(g + "/idVendor", hex);
    std::snprintf(hex, sizeof hex, "0x%04x", ids.productId);
    ok = ok && writeText(g + "/idProduct", hex) && writeText(g + "/bcdDevice", "0x0100") &&
         writeText(g + "/bcdUSB", "0x0200") &&
         writeText(g + "/strings/0x409/manufacturer", "hidflash test rig") &&
         writeText(g + "/strings/0x409/product", "YF-16") &&
         writeText(g + "/strings/0x409/serialnumber", "0001") &&
         writeText(g + "/configs/c.1/strings/0x409/configuration", "instrument") &&
         writeText(g + "/configs/c.1/MaxPower", "100");
    if (!ok) return false;
    fs::create_symlink(g + "/functions/ffs.instrument", g + "/configs/c.1/ffs.instrument", ec);
    ::mkdir(kMount, 0755);
    if (::mount("instrument", kMount, "functionfs", 0, nullptr) != 0 && errno != EBUSY) {
      std::perror("hidflash-usb-instrument: mount functionfs");
      return false;
    }
    ep0_ = ::open((std::string(kMount) + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    if (ep0_ < 0) {
      std::perror("hidflash-usb-instrument: open ep0");
      return false;
    }
    descriptor_ = reportDescriptor(host_.options());
    const auto length = static_cast<std::uint16_t>(descriptor_.size());
    Descriptors d{};
    d.header.magic = FUNCTIONFS_DESCRIPTORS_MAGIC_V2;
    d.header.length = sizeof d;
    d.header.flags = FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC;
    d.fsCount = 3;
    d.hsCount = 3;
    d.fs = speed(length, 8, 10);  // 10 ms
    d.hs = speed(length, 8, 7);   // 2^(7-1) microframes: 8 ms
    Strings s{};
    s.header.magic = FUNCTIONFS_STRINGS_MAGIC;
    s.header.length = sizeof s;
    s.header.str_count = 1;
    s.header.lang_count = 1;
    s.language = 0x0409;
    std::memcpy(s.text, kInterfaceName, sizeof kInterfaceName);
    if (::write(ep0_, &d, sizeof d) != static_cast<ssize_t>(sizeof d) ||
        ::write(ep0_, &s, sizeof s) != static_cast<ssize_t>(sizeof s)) {
      std::perror("hidflash-usb-instrument: FunctionFS descriptors");
      return false;
    }
    if (udc_.empty()) {
      for (const auto& e : fs::directory_iterator("/sys/class/udc", ec)) {
        udc_ = e.path().filename().string();
        break;
      }
    }
    if (udc_.empty()) {
      std::cerr << "hidflash-usb-instrument: no UDC (is dummy_hcd loaded?)\n";
      return false;
    }
    return true;
  }

  // Binding and unbinding wait for the USB side; a thread does it so that
  // ep0's events keep being read meanwhile.
  void plug(bool on) {
    if (binder_.joinable()) binder_.join();
    if (on == bound_) return;
    bound_ = on;
    host_.plugged(on);
    if (!on) host_.dump("unplug-" + std::to_string(++unplugs_));
    binder_ =
        std::thread([on, udc = udc_] { writeText(std::string(kGadget) + "/UDC", on ? udc : ""); });
  }

  void tearDown() {
    plug(false);
    if (binder_.joinable()) binder_.join();
    ::close(ep0_);
    ep0_ = -1;
    removeGadget();
  }

  // -1 while a hung request must be left pending.
  [[nodiscard]] int ep0() const {
    return std::chrono::steady_clock::now() < quietUntil_ ? -1 : ep0_;
  }

  // Events from ep0. False: ep0 failed.
  bool handle() {
    usb_functionfs_event events[4];
    const ssize_t n = ::read(ep0_, events, sizeof events);
    if (n < 0) {
      // A request the host gave up on (its control timeout) is cancelled:
      // the next read says so, and the function goes on with the next one.
      if (errno == EINTR || errno == EAGAIN) return true;
      std::cerr << "hidflash-usb-instrument: ep0: " << std::strerror(errno) << "\n";
      return ++errors_ < 100;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof events[0]; ++i) {
      switch (events[i].type) {
        case FUNCTIONFS_ENABLE:
          host_.touchReady();
          break;
        case FUNCTIONFS_SETUP:
          setup(events[i].u.setup);
          break;
        default:
          break;
      }
    }
    return true;
  }

  void markUnplug() { unplugNow_ = true; }
  [[nodiscard]] bool bound() const { return bound_; }

 private:
  void stall(const usb_ctrlrequest& r) {
    // FunctionFS stalls ep0 when it is read or written against the
    // request's direction.
    if (r.bRequestType & USB_DIR_IN) {
      (void)!::read(ep0_, nullptr, 0);
    } else {
      (void)!::write(ep0_, nullptr, 0);
    }
  }

  void reply(const usb_ctrlrequest& r, const std::uint8_t* data, std::size_t size) {
    if (::write(ep0_, data, std::min<std::size_t>(size, r.wLength)) < 0) {
      std::cerr << "hidflash-usb-instrument: reply to request " << int{r.bRequest} << ": "
                << std::strerror(errno) << "\n";
    }
  }

  void setup(const usb_ctrlrequest& r) {
    const std::uint8_t type = r.bRequestType & USB_TYPE_MASK;
    const auto valueHigh = static_cast<std::uint8_t>(r.wValue >> 8);
    const auto valueLow = static_cast<std::uint8_t>(r.wValue & 0xFF);
    if (type == USB_TYPE_STANDARD && r.bRequest == USB_REQ_GET_DESCRIPTOR &&
        (r.bRequestType & USB_DIR_IN)) {
      if (valueHigh == kReportDescriptor) {
        reply(r, descriptor_.data(), descriptor_.size());
      } else if (valueHigh == kHidDescriptor) {
        const HidClassDescriptor hid{.wReportLength =
                                         static_cast<std::uint16_t>(descriptor_.size())};
        reply(r, reinterpret_cast<const std::uint8_t*>(&hid), sizeof hid);
      } else {
        stall(r);
      }
      return;
    }
    if (type != USB_TYPE_CLASS) return stall(r);
    if (r.bRequest == kGetReport && (r.bRequestType & USB_DIR_IN) && valueHigh == kFeature) {
      const auto fault = host_.wireFault(false);
      if (fault && wire(r, fault->kind)) return;
      std::array<std::uint8_t, 25> bytes{};
      if (!host_.get(valueLow, bytes)) return stall(r);
      // Without a report ID the ID byte is not on the wire.
      const std::size_t skip = valueLow == 0 ? 1 : 0;
      std::size_t size = bytes.size() - skip;
      if (fault && fault->kind == hidflash::kernel_rig::WireKind::Short) {
        size = std::min<std::size_t>(size, static_cast<std::size_t>(fault->value));
      }
      reply(r, bytes.data() + skip, size);
      after();
    } else if (r.bRequest == kSetReport && !(r.bRequestType & USB_DIR_IN) &&
               valueHigh == kFeature) {
      const auto fault = host_.wireFault(true);
      if (fault && wire(r, fault->kind)) return;
      std::array<std::uint8_t, 64> data{};
      const ssize_t n = ::read(ep0_, data.data(), std::min<std::size_t>(r.wLength, data.size()));
      if (n > 0) {
        host_.set(valueLow, std::span(data.data(), static_cast<std::size_t>(n)));
      } else {
        std::cerr << "hidflash-usb-instrument: SET_REPORT data: " << std::strerror(errno) << "\n";
      }
      after();
    } else if (r.bRequest == kSetIdle && !(r.bRequestType & USB_DIR_IN)) {
      (void)!::read(ep0_, nullptr, 0);  // acknowledged
    } else {
      stall(r);
    }
  }

  // A wire fault at this request; false: the request is answered after all
  // (a short reply is cut by the caller; a SET has no short form).
  bool wire(const usb_ctrlrequest& r, hidflash::kernel_rig::WireKind kind) {
    using hidflash::kernel_rig::WireKind;
    switch (kind) {
      case WireKind::Stall:
        stall(r);
        return true;
      case WireKind::Hang:
        // Neither the data nor the status stage ever comes: the host's
        // control timeout (5 s) ends the request, and its next SETUP cancels
        // this one on ep0. Meanwhile ep0 is left alone: FunctionFS takes any
        // read of it with a request pending as that request's data stage
        // (or stalls it).
        quietUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(5500);
        return true;
      case WireKind::Disconnect:
        // Off the bus with the request in flight; the shared loop plugs the
        // gadget back after --replug-after.
        if (host_.onUnplug) host_.onUnplug();
        unplugNow_ = false;
        plug(false);
        return true;
      case WireKind::Short:
        return false;
    }
    return false;
  }

  void after() {
    if (!unplugNow_) return;
    unplugNow_ = false;
    plug(false);
  }

  InstrumentHost& host_;
  std::string udc_;
  int ep0_ = -1;
  std::vector<std::uint8_t> descriptor_;
  bool bound_ = false;
  bool unplugNow_ = false;
  int unplugs_ = 0;
  int errors_ = 0;
  std::chrono::steady_clock::time_point quietUntil_{};
  std::thread binder_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string udc;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--udc") == 0 && i + 1 < argc) {
      udc = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  InstrumentHost host(hidflash::kernel_rig::parseOptions(static_cast<int>(rest.size()), rest.data(),
                                                         "hidflash-usb-instrument", kUsage));
  UsbInstrument device(host, udc);
  if (!device.setUp()) return 1;
  const int status =
      hidflash::kernel_rig::runInstrument(host, "hidflash-usb-instrument",
                                          {.fd = [&] { return device.ep0(); },
                                           .plug =
                                               [&](bool on) {
                                                 device.plug(on);
                                                 return true;
                                               },
                                           .handle = [&] { return device.handle(); },
                                           .markUnplug = [&] { device.markUnplug(); }});
  device.tearDown();
  host.dump("final");
  host.writeSummary();
  return status;
}
