// hidflash-uhid-instrument: the simulated instrument as a kernel HID device,
// through /dev/uhid. The kernel sends each SET_REPORT and GET_REPORT a
// program makes on the hidraw node here, and the simulated instrument
// answers them as it answers the tool in the simulated scenarios.
//
// An unplug fault destroys the device (UHID_DESTROY), a replug creates it
// again (UHID_CREATE2); SIGUSR1 and SIGUSR2 do the same from outside.
// Wire faults (--wire-fault): a stall is an error reply, a hang no reply, a
// disconnect the device destroyed with the request unanswered, a short reply
// fewer bytes than the report.
// SIGTERM or SIGINT end the program: the device is destroyed, and flash,
// cells and the summary are written to --out.
#include <fcntl.h>
#include <linux/uhid.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "instrument_host.h"

namespace {

using hidflash::kernel_rig::InstrumentHost;
using hidflash::kernel_rig::WireKind;

constexpr const char* kUsage = R"(
SIGUSR1 unplugs the device, SIGUSR2 plugs it in again; SIGTERM ends.
)";

bool send(int fd, const uhid_event& ev) {
  const ssize_t n = ::write(fd, &ev, sizeof ev);
  if (n == static_cast<ssize_t>(sizeof ev)) return true;
  std::perror("hidflash-uhid-instrument: write /dev/uhid");
  return false;
}

class UhidInstrument {
 public:
  UhidInstrument(int fd, InstrumentHost& host) : fd_(fd), host_(host) {}

  bool create() {
    if (created_) return true;
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    const bool foreign = host_.options().foreign;
    std::snprintf(reinterpret_cast<char*>(ev.u.create2.name), sizeof ev.u.create2.name, "%s",
                  foreign ? "Other HID device" : "YF-16 (uhid)");
    std::snprintf(reinterpret_cast<char*>(ev.u.create2.phys), sizeof ev.u.create2.phys,
                  "hidflash-uhid/%d", ::getpid());
    std::snprintf(reinterpret_cast<char*>(ev.u.create2.uniq), sizeof ev.u.create2.uniq, "0001");
    const std::vector<std::uint8_t> descriptor = reportDescriptor(host_.options());
    std::memcpy(ev.u.create2.rd_data, descriptor.data(), descriptor.size());
    ev.u.create2.rd_size = static_cast<std::uint16_t>(descriptor.size());
    ev.u.create2.bus = 0x03;  // BUS_USB
    ev.u.create2.vendor = host_.options().config.ids.vendorId;
    ev.u.create2.product = host_.options().config.ids.productId;
    ev.u.create2.version = 0x0100;
    if (!send(fd_, ev)) return false;
    created_ = true;
    host_.plugged(true);
    return true;
  }

  void destroy(bool dumpState) {
    if (!created_) return;
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    send(fd_, ev);
    created_ = false;
    host_.plugged(false);
    if (dumpState) host_.dump("unplug-" + std::to_string(++unplugs_));
  }

  // One event from the kernel.
  bool handle() {
    uhid_event ev{};
    const ssize_t n = ::read(fd_, &ev, sizeof ev);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    switch (ev.type) {
      case UHID_START:
        host_.touchReady();
        break;
      case UHID_OPEN:
        host_.noteOpen(true);
        break;
      case UHID_SET_REPORT: {
        const auto id = ev.u.set_report.id;
        if (const auto fault = host_.wireFault(true)) {
          if (fault->kind != WireKind::Short) return wire(id, UHID_SET_REPORT_REPLY, fault->kind);
        }
        const bool feature = ev.u.set_report.rtype == UHID_FEATURE_REPORT;
        const std::size_t size = std::min<std::size_t>(ev.u.set_report.size, UHID_DATA_MAX);
        const bool ok =
            feature && host_.set(ev.u.set_report.rnum, std::span(ev.u.set_report.data, size));
        if (unplugNow_) return unplug();
        uhid_event reply{};
        reply.type = UHID_SET_REPORT_REPLY;
        reply.u.set_report_reply.id = id;
        reply.u.set_report_reply.err = ok ? 0 : EIO;
        return send(fd_, reply) && sendInput();
      }
      case UHID_GET_REPORT: {
        const auto id = ev.u.get_report.id;
        const auto fault = host_.wireFault(false);
        if (fault && fault->kind != WireKind::Short) {
          return wire(id, UHID_GET_REPORT_REPLY, fault->kind);
        }
        uhid_event reply{};
        reply.type = UHID_GET_REPORT_REPLY;
        reply.u.get_report_reply.id = id;
        std::array<std::uint8_t, 25> bytes{};
        const bool ok =
            ev.u.get_report.rtype == UHID_FEATURE_REPORT && host_.get(ev.u.get_report.rnum, bytes);
        if (unplugNow_) return unplug();
        if (ok) {
          // The report ID comes first, even for a device without IDs: the
          // kernel hands the reply to hidraw as it is.
          std::memcpy(reply.u.get_report_reply.data, bytes.data(), bytes.size());
          reply.u.get_report_reply.size = bytes.size();
          if (fault) {  // short: the report ID and BYTES of the report
            reply.u.get_report_reply.size = static_cast<std::uint16_t>(
                std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(fault->value) + 1));
          }
        } else {
          reply.u.get_report_reply.err = EIO;
        }
        return send(fd_, reply);
      }
      default:
        break;
    }
    return true;
  }

  // The fault unplugs in the middle of a transfer: the device goes away with
  // the request unanswered, as a cable pulled out leaves it.
  void markUnplug() { unplugNow_ = true; }
  void markInput() { inputPending_ = true; }
  [[nodiscard]] bool created() const { return created_; }
  [[nodiscard]] int unplugs() const { return unplugs_; }

 private:
  bool unplug() {
    unplugNow_ = false;
    destroy(true);
    return true;
  }

  // What uhid lets a device do wrong with a request: answer it with an
  // error (the host gets EIO, uhid's stand-in for a STALL), never answer it
  // (uhid's own 5 s timeout ends it), or go away with it in flight.
  bool wire(std::uint32_t id, std::uint32_t replyType, WireKind kind) {
    switch (kind) {
      case WireKind::Hang:
        return true;
      case WireKind::Disconnect:
        if (host_.onUnplug) host_.onUnplug();
        return unplug();
      case WireKind::Stall:
      case WireKind::Short:
        break;
    }
    uhid_event reply{};
    reply.type = replyType;
    if (replyType == UHID_SET_REPORT_REPLY) {
      reply.u.set_report_reply.id = id;
      reply.u.set_report_reply.err = EPIPE;
    } else {
      reply.u.get_report_reply.id = id;
      reply.u.get_report_reply.err = EPIPE;
    }
    return send(fd_, reply);
  }

  bool sendInput() {
    if (!inputPending_ || !created_) return true;
    inputPending_ = false;
    uhid_event ev{};
    ev.type = UHID_INPUT2;
    ev.u.input2.size = 8;
    for (std::uint8_t i = 0; i < 8; ++i) ev.u.input2.data[i] = static_cast<std::uint8_t>(0xA0 + i);
    return send(fd_, ev);
  }

  int fd_;
  InstrumentHost& host_;
  bool created_ = false;
  bool unplugNow_ = false;
  bool inputPending_ = false;
  int unplugs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  InstrumentHost host(
      hidflash::kernel_rig::parseOptions(argc, argv, "hidflash-uhid-instrument", kUsage));
  const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::perror("hidflash-uhid-instrument: open /dev/uhid");
    return 1;
  }
  UhidInstrument device(fd, host);
  host.onInputReport = [&] { device.markInput(); };
  const int status =
      hidflash::kernel_rig::runInstrument(host, "hidflash-uhid-instrument",
                                          {.fd = [fd] { return fd; },
                                           .plug =
                                               [&](bool on) {
                                                 if (on) return device.create();
                                                 device.destroy(true);
                                                 return true;
                                               },
                                           .handle = [&] { return device.handle(); },
                                           .markUnplug = [&] { device.markUnplug(); }});
  device.destroy(false);
  host.dump("final");
  host.writeSummary();
  ::close(fd);
  return status;
}
