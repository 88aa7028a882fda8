/*
 * Plays the instrument for a real kernel: command-line text becomes HostOptions, the options
 * become a simulated instrument with its faults, and an event loop serves requests until a signal,
 * the time limit or a failure ends it. The loop leaves plugging and request traffic to a
 * Transport, while InstrumentHost answers feature reports and keeps the counts. A SET comes before
 * the GET that reads its answer: set() records the command and arms wire faults, and get() and
 * wireFault() depend on that state. The counts and times gathered on the way end up in the log and
 * in the summary.
 */
#include "instrument_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <string_view>

#include "protocol/commands.h"

namespace hidflash::kernel_rig {

namespace {

// Printed by usage() after the usage line and directly before the program's own options, so the
// text has to end with a newline. The ranges are enforced by the parsers below, not here.
const char* kSharedUsage = R"(
  --style zero|echo        final status of every command (cmdReadUid keeps 0);
                           default: 0, the verified writes 63 and 68 echo
  --fault KIND:CMD:AT[:COUNT[:VALUE]]
                           as the scenario runner's: fail-set, fail-get, busy,
                           wrong-echo, wrong-checksum, garbage, unplug,
                           input-report (repeatable)
  --wire-fault KIND:STAGE:CMD:AT[:COUNT[:BYTES]]
                           a fault of the USB control transfer: KIND stall,
                           hang, disconnect or short; STAGE set or get; armed
                           by the AT-th SET of command CMD, it hits the next
                           COUNT requests of STAGE (short: BYTES of the report
                           go out, default 8) (repeatable)
  --replug-after MS        after an unplug or disconnect fault, plug in again
                           after MS
  --foreign VVVV:PPPP      be another HID device (no feature report)
  --image FILE             the image the update should leave in flash
  --out DIR                write flash, cells and a summary there
  --ready FILE             create FILE each time the kernel has bound the device
  --log FILE               one line per transfer
  --limit S                end after S seconds (default 600)
)";

// Does not return, so the parsers call it in the middle of their work and carry on without
// checking. It exits with 2, which keeps a bad command line apart from a run that fails with 1.
[[noreturn]] void usage(const char* program, const char* extra, const std::string& problem) {
  std::cerr << program << ": " << problem << "\nusage: " << program << " [options]\n"
            << kSharedUsage << extra;
  std::exit(2);
}

// Accepts a whole number from 0 to max and ends the program on anything else. The check on the end
// pointer refuses trailing characters: "12x" stops at the x, and with base 16 "0x10" stops there
// too, since from_chars takes no prefix. An empty text is an error as well, so "busy:68:3:" is
// refused for its empty COUNT.
long number(const char* program, std::string_view option, std::string_view text, long max,
            int base = 10) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max) {
    usage(program, "", std::string(option) + ": bad value '" + std::string(text) + "'");
  }
  return value;
}

// "a:b:c" as its fields, empty ones included.
std::vector<std::string_view> colonFields(std::string_view text) {
  // The views point into the caller's text, which must outlive them; here that is argv.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t colon = text.find(':', start);
    // In the last field colon is npos, and as a length that takes the rest of the text. "a::b"
    // gives three fields with an empty one in the middle, and an empty text gives one empty field.
    parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return parts;
}

// Fields that are left out keep the defaults of sim::Fault. "busy:68:3:2:7" becomes kind Busy,
// command 68, at 3, count 2 and value 7.
sim::Fault parseFault(const char* program, std::string_view text) {
  const std::vector<std::string_view> parts = colonFields(text);
  if (parts.size() < 3 || parts.size() > 5)
    usage(program, "", "--fault: KIND:CMD:AT[:COUNT[:VALUE]]");
  static const std::pair<std::string_view, sim::FaultKind> kKinds[] = {
      {"fail-set", sim::FaultKind::FailSet},
      {"fail-get", sim::FaultKind::FailGet},
      {"busy", sim::FaultKind::Busy},
      {"wrong-echo", sim::FaultKind::WrongEcho},
      {"wrong-checksum", sim::FaultKind::WrongChecksum},
      {"garbage", sim::FaultKind::Garbage},
      {"unplug", sim::FaultKind::Unplug},
      {"input-report", sim::FaultKind::InputReport}};
  const auto kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                                 [&](const auto& k) { return k.first == parts[0]; });
  if (kind == std::end(kKinds)) usage(program, "", "--fault: unknown kind");
  sim::Fault fault;
  fault.kind = kind->second;
  fault.command = static_cast<std::uint8_t>(number(program, "--fault CMD", parts[1], 255));
  fault.at = static_cast<std::uint64_t>(number(program, "--fault AT", parts[2], 1L << 30));
  if (parts.size() > 3) {
    fault.count = static_cast<std::uint64_t>(number(program, "--fault COUNT", parts[3], 1L << 30));
  }
  if (parts.size() > 4)
    fault.value = static_cast<int>(number(program, "--fault VALUE", parts[4], 255));
  return fault;
}

// As parseFault, but with the stage as second field, which moves the numbers one place on: in
// "stall:get:68:3:2" the command is parts[2] and the count is parts[4].
WireFault parseWireFault(const char* program, std::string_view text) {
  const std::vector<std::string_view> parts = colonFields(text);
  if (parts.size() < 4 || parts.size() > 6 || (parts[1] != "set" && parts[1] != "get"))
    usage(program, "", "--wire-fault: KIND:set|get:CMD:AT[:COUNT[:BYTES]]");
  static const std::pair<std::string_view, WireKind> kKinds[] = {
      {"stall", WireKind::Stall},
      {"hang", WireKind::Hang},
      {"disconnect", WireKind::Disconnect},
      {"short", WireKind::Short}};
  const auto kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                                 [&](const auto& k) { return k.first == parts[0]; });
  if (kind == std::end(kKinds)) usage(program, "", "--wire-fault: unknown kind");
  WireFault fault;
  fault.kind = kind->second;
  fault.onSet = parts[1] == "set";
  fault.command = static_cast<std::uint8_t>(number(program, "--wire-fault CMD", parts[2], 255));
  fault.at = static_cast<std::uint64_t>(number(program, "--wire-fault AT", parts[3], 1L << 30));
  if (parts.size() > 4) {
    fault.count =
        static_cast<std::uint64_t>(number(program, "--wire-fault COUNT", parts[4], 1L << 30));
  }
  if (parts.size() > 5) {
    // At most 23, one less than the 24 data bytes of the feature report, so that a short transfer
    // cannot be asked to carry the whole report.
    fault.value = static_cast<int>(number(program, "--wire-fault BYTES", parts[5], 23));
  }
  return fault;
}

// The same words as --wire-fault takes, so a line in the log or in wire-faults can be matched to
// the option that caused it.
const char* wireName(WireKind kind) {
  switch (kind) {
    case WireKind::Stall:
      return "stall";
    case WireKind::Hang:
      return "hang";
    case WireKind::Disconnect:
      return "disconnect";
    case WireKind::Short:
      return "short";
  }
  return "?";
}

// Vendor page 0xFF00, usage 1: 24 bytes of feature data, no report ID.
constexpr std::uint8_t kFeatureItems[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
                                          0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
                                          0x95, 0x18, 0x09, 0x01, 0xB1, 0x02};
constexpr std::uint8_t kInputItems[] = {0x95, 0x08, 0x09, 0x02, 0x81, 0x02};
// Generic desktop, a 4-byte input report: a pointing device, say.
constexpr std::uint8_t kForeign[] = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF,
                                     0x00, 0x75, 0x08, 0x95, 0x04, 0x09, 0x30, 0x81, 0x02, 0xC0};

void writeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// Reads the options from left to right. A repeated --fault or --wire-fault adds to its list, while
// for options with a single value the last one wins.
HostOptions parseOptions(int argc, char** argv, const char* program, const char* extraUsage) {
  HostOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Takes the next argument and moves i past it, so the loop goes on with the option after the
    // value. Call it once per option: a second call would swallow the next option.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage(program, extraUsage, std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--style") {
      const std::string_view v = value();
      if (v == "zero") {
        o.config.setAllStatus(sim::Status::Zero);
      } else if (v == "echo") {
        o.config.setAllStatus(sim::Status::Echo);
      } else {
        usage(program, extraUsage, "--style: zero or echo");
      }
    } else if (a == "--fault") {
      o.faults.push_back(parseFault(program, value()));
      // The kernel learns of an input report from the descriptor when it binds the device, long
      // before the fault fires, so the fault has to switch that part of the descriptor on here.
      if (o.faults.back().kind == sim::FaultKind::InputReport) o.withInputReport = true;
    } else if (a == "--wire-fault") {
      o.wireFaults.push_back(parseWireFault(program, value()));
    } else if (a == "--replug-after") {
      o.replugAfter = std::chrono::milliseconds(number(program, a, value(), 600'000));
    } else if (a == "--foreign") {
      const std::string_view v = value();
      // Nine characters with the colon at index 4 fix both halves at four digits: "046D:C077"
      // gives vendor 0x046D and product 0xC077.
      if (v.size() != 9 || v[4] != ':') usage(program, extraUsage, "--foreign: VVVV:PPPP");
      o.foreign = true;
      o.config.ids.vendorId =
          static_cast<std::uint16_t>(number(program, a, v.substr(0, 4), 0xFFFF, 16));
      o.config.ids.productId =
          static_cast<std::uint16_t>(number(program, a, v.substr(5), 0xFFFF, 16));
    } else if (a == "--image") {
      o.imageFile = value();
    } else if (a == "--out") {
      o.outDir = value();
    } else if (a == "--ready") {
      o.readyFile = value();
    } else if (a == "--log") {
      o.logFile = value();
    } else if (a == "--limit") {
      o.limit = std::chrono::seconds(number(program, a, value(), 86'400));
    } else {
      usage(program, extraUsage, "unknown option '" + std::string(a) + "'");
    }
  }
  return o;
}

// A foreign device gets a descriptor without a feature report, whatever the other options say. For
// the instrument the input items must go in before the closing byte, so that they belong to the
// same collection as the feature items.
std::vector<std::uint8_t> reportDescriptor(const HostOptions& options) {
  if (options.foreign) return {std::begin(kForeign), std::end(kForeign)};
  std::vector<std::uint8_t> d(std::begin(kFeatureItems), std::end(kFeatureItems));
  if (options.withInputReport) d.insert(d.end(), std::begin(kInputItems), std::end(kInputItems));
  d.push_back(0xC0);  // end of the collection
  return d;
}

// The instrument's clock and callbacks capture this, so the host must stay at the same address for
// as long as the instrument is in use.
InstrumentHost::InstrumentHost(HostOptions options)
    : options_(std::move(options)), started_(std::chrono::steady_clock::now()) {
  instrument_ = std::make_shared<sim::Instrument>(
      options_.config,
      [this] {
        return std::chrono::duration_cast<sim::Micros>(std::chrono::steady_clock::now() - started_);
      },
      nullptr);
  instrument_->setRecording(false);
  if (!options_.imageFile.empty()) {
    std::ifstream in(options_.imageFile, std::ios::binary);
    const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    // An empty file counts as unreadable: there would be nothing to compare the flash with.
    if (image.empty()) {
      std::cerr << "cannot read the image " << options_.imageFile << "\n";
      std::exit(1);
    }
    instrument_->setExpectedImage(image);
  }
  for (const sim::Fault& f : options_.faults) instrument_->addFault(f);
  // The callbacks are looked up when the event happens, not now, so runInstrument can set onUnplug
  // after construction. One that is not set is skipped.
  instrument_->onUnplug = [this] {
    if (onUnplug) onUnplug();
  };
  instrument_->onInputReport = [this] {
    if (onInputReport) onInputReport();
  };
  if (!options_.logFile.empty()) log_ = std::fopen(options_.logFile.c_str(), "w");
}

// Counts the transfer and, if there is a log, writes it as a line of hex bytes. The first letter
// of kind picks the counter. A failed transfer goes into failed_ only, so sets_ and gets_ hold the
// successful ones.
void InstrumentHost::logTransfer(const char* kind, bool ok, std::span<const std::uint8_t> bytes) {
  if (ok) {
    ++(kind[0] == 'S' ? sets_ : gets_);
  } else {
    ++failed_;
  }
  // The counting comes before this return because the summary needs it with or without a log.
  if (log_ == nullptr) return;
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_)
          .count();
  std::fprintf(log_, "%.3f %s", ms, kind);
  for (std::uint8_t b : bytes) std::fprintf(log_, " %02x", b);
  std::fprintf(log_, ok ? "\n" : " FAIL\n");
}

// Takes the report with or without its ID byte. 24 data bytes go in behind reportId; a report of
// full length is copied whole, and its own first byte then replaces reportId.
bool InstrumentHost::set(std::uint8_t reportId, std::span<const std::uint8_t> data) {
  // Taken before the instrument works on the request, so the measured block span includes the
  // handling of the first block.
  const auto arrived = std::chrono::steady_clock::now();
  std::array<std::uint8_t, FeatureReport::kLength> report{};
  report[0] = reportId;
  if (data.size() == report.size() - 1) {
    std::copy(data.begin(), data.end(), report.begin() + 1);
  } else if (data.size() == report.size()) {
    std::copy(data.begin(), data.end(), report.begin());
  } else {
    // A report of another length: the instrument fails it, as it fails any
    // request it cannot take.
    logTransfer("SET", false, data);
    return false;
  }
  // A foreign device fails every feature request without the instrument seeing it.
  const bool ok = !options_.foreign && instrument_->setFeature(report);
  logTransfer("SET", ok, report);
  const std::uint8_t code = report[FeatureReport::kLength - 1];
  // A cell write that leaves the valid flag 1 over an area that is not the
  // image: what the tool must never do (the instrument's own count also has
  // every read of such a flag, which a tool cannot help right after a
  // reconnect, before it knows which instrument it is).
  if (ok && code == cmdWriteCell && instrument_->cell(ValidFlagCell) == 1 &&
      !instrument_->areaMatchesImage()) {
    ++flagSetOverWrongArea_;
  }
  if (ok && code == cmdWriteBlock) {
    if (!firstBlockAt_) firstBlockAt_ = arrived;
    ++blockWrites_;
  }
  // Recorded for failed commands too, as is the count below. A report of the wrong length has
  // returned earlier and changes neither.
  lastCommand_ = code;
  const std::uint64_t n = ++perCommand_[code];
  for (WireFault& f : options_.wireFaults) {
    // Counts from 1 for each command code. With "stall:get:68:3:2" the third SET of command 68
    // arms the fault, and the next two GETs that ask wireFault() receive it.
    if (!f.armed && f.command == code && f.at == n) f.armed = true;
  }
  return ok;
}

// Gives the fault to apply to the current request, if there is one, and spends one of its uses. A
// request gets one fault at most: when several are armed for the same stage, the one given first
// on the command line is used up first.
std::optional<WireFault> InstrumentHost::wireFault(bool set) {
  for (WireFault& f : options_.wireFaults) {
    if (!f.armed || f.onSet != set || f.used >= f.count) continue;
    ++f.used;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The monotonic clock is shared by all processes of the machine, so another program can
    // compare these times with its own, unlike the log's times, which count from started_.
    const long long ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
    if (!options_.outDir.empty()) {
      // Opened to append and closed again for each fault, so the line can be read while the run is
      // still going on.
      if (std::FILE* out = std::fopen((options_.outDir + "/wire-faults").c_str(), "a")) {
        std::fprintf(out, "%lld %s %s %d\n", ms, wireName(f.kind), set ? "set" : "get",
                     int{f.command});
        std::fclose(out);
      }
    }
    if (log_ != nullptr) {
      std::fprintf(log_, "%s %s fault (after command %d)\n", set ? "SET" : "GET", wireName(f.kind),
                   int{lastCommand_});
    }
    ++failed_;
    return f;
  }
  return std::nullopt;
}

bool InstrumentHost::get(std::uint8_t reportId, std::span<std::uint8_t, 25> reply) {
  // Cleared first, so no bytes from an earlier use of the buffer remain in the answer or in the
  // log.
  std::fill(reply.begin(), reply.end(), std::uint8_t{0});
  reply[0] = reportId;
  const bool ok = !options_.foreign && instrument_->getFeature(reply);
  // Set again because getFeature was given the whole buffer, ID byte included.
  reply[0] = reportId;
  // Moves on with each successful GET that follows a block write, so at the end it holds the time
  // of the last block's reply.
  if (ok && lastCommand_ == cmdWriteBlock) lastBlockReplyAt_ = std::chrono::steady_clock::now();
  logTransfer("GET", ok, reply);
  return ok;
}

void InstrumentHost::plugged(bool on) {
  instrument_->setPlugged(on);
  ++(on ? plugs_ : unplugs_);
}

void InstrumentHost::noteOpen(bool open) {
  if (open) ++opens_;
}

// Writes the number of plugs so far into the file. A script that waits for a replug can tell it
// from the first bind by the content, 2 instead of 1, and not just by the file being there.
void InstrumentHost::touchReady() const {
  if (options_.readyFile.empty()) return;
  const int fd = ::open(options_.readyFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const std::string n = std::to_string(plugs_) + "\n";
    (void)!::write(fd, n.data(), n.size());
    ::close(fd);
  }
}

// Saves the flash and all 65536 cells under the given tag, so snapshots with different tags can
// lie side by side. The index is a size_t because a 16-bit one would wrap from 65535 to 0 and the
// loop would not end.
void InstrumentHost::dump(const std::string& tag) {
  if (options_.outDir.empty()) return;
  writeFile(options_.outDir + "/" + tag + ".flash", instrument_->flash());
  std::vector<std::uint8_t> cells(65536);
  for (std::size_t a = 0; a < cells.size(); ++a)
    cells[a] = instrument_->cell(static_cast<std::uint16_t>(a));
  writeFile(options_.outDir + "/" + tag + ".cells", cells);
}

// The log is flushed even when there is no output directory to write a summary to.
void InstrumentHost::writeSummary() {
  if (log_ != nullptr) std::fflush(log_);
  if (options_.outDir.empty()) return;
  std::ofstream out(options_.outDir + "/summary");
  // From the arrival of the first block write to the last block reply, and 0 if either is absent.
  // The start is set only once, so pauses, replugs and a second update within the run all count
  // towards the span.
  const double blockSpanMs =
      firstBlockAt_ && lastBlockReplyAt_
          ? std::chrono::duration<double, std::milli>(*lastBlockReplyAt_ - *firstBlockAt_).count()
          : 0.0;
  out << "sets=" << sets_ << "\ngets=" << gets_ << "\nfailed=" << failed_ << "\nplugs=" << plugs_
      << "\nunplugs=" << unplugs_ << "\nopens=" << opens_
      << "\nblocks=" << instrument_->blocksWritten() << "\nerases=" << instrument_->erases()
      << "\nbreaches=" << instrument_->invariantBreaches()
      << "\nflag_set_over_wrong_area=" << flagSetOverWrongArea_
      << "\nvalid=" << int{instrument_->cell(ValidFlagCell)}
      << "\nimage=" << (instrument_->areaMatchesImage() ? "match" : "differs")
      << "\nblock_writes=" << blockWrites_ << "\nblock_span_ms=" << std::fixed
      << std::setprecision(1) << blockSpanMs << "\n";
}

// Serves the transport from a single thread, so signals, replugs and requests are handled one
// after the other. Returns 0 after SIGTERM or SIGINT, and 1 when the first plug fails, the time
// limit is reached or the transport fails to handle a request.
int runInstrument(InstrumentHost& host, const char* program, const Transport& transport) {
  using Clock = std::chrono::steady_clock;
  // The guest script plays the operator's hand with signals: blocked, and
  // read through a descriptor, so they arrive between two requests.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  // Without the block these signals would take their default action and end the process instead of
  // waiting in the descriptor.
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int sfd = ::signalfd(-1, &signals, SFD_CLOEXEC);

  std::optional<Clock::time_point> replugAt;
  // Set before the first plug, so that no unplug is missed. It can run in the middle of a request,
  // so it only notes when to replug and leaves the plugging to the loop. It refers to locals of
  // this function and must not be called after the return.
  host.onUnplug = [&] {
    transport.markUnplug();
    if (host.options().replugAfter) replugAt = Clock::now() + *host.options().replugAfter;
  };
  if (!transport.plug(true)) return 1;

  const Clock::time_point end = Clock::now() + host.options().limit;
  int status = 0;
  for (bool running = true; running;) {
    const Clock::time_point now = Clock::now();
    if (now >= end) {
      std::cerr << program << ": time limit reached\n";
      status = 1;
      break;
    }
    if (replugAt && now >= *replugAt) {
      // Cleared before plugging, so one unplug leads to one replug and a later unplug can set a
      // new time.
      replugAt.reset();
      if (!transport.plug(true)) break;
    }
    const Clock::time_point wake = replugAt ? std::min(*replugAt, end) : end;
    // The cast drops the fraction and the 1 makes up for it: with 12.7 ms left poll waits 13 ms,
    // not 12. Otherwise the loop would wake just before the deadline and spin with a timeout of 0
    // until it passed.
    const auto waitMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
    // A transport that leaves its descriptor alone for a while (-1) is
    // looked at again every 50 ms.
    const int fd = transport.fd();
    // poll ignores an entry with a negative descriptor and reports no events for it, so the same
    // array serves while the transport has none to offer.
    pollfd fds[2] = {{fd, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::min<long long>(waitMs, fd < 0 ? 50 : 60'000))) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(sfd, &info, sizeof info) == sizeof info) {
        // SIGUSR2 plugs the device in and SIGUSR1 pulls it out; the other two signals in the set
        // end the run.
        if (info.ssi_signo == SIGUSR1 || info.ssi_signo == SIGUSR2) {
          if (!transport.plug(info.ssi_signo == SIGUSR2)) break;
        } else {
          running = false;
        }
      }
    }
    // Signals are looked at first, so once a stop has been read no further request is answered.
    if (running && (fds[0].revents & POLLIN) && !transport.handle()) {
      status = 1;
      break;
    }
  }
  ::close(sfd);
  return status;
}

}  // namespace hidflash::kernel_rig
