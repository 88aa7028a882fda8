// The simulated instrument as a guest program presents it to a real kernel:
// the options every transport shares (reply style, faults, unplug and replug,
// the expected image), the instrument itself, and what is left behind for
// the host when the program ends (flash, cells and a summary).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/instrument.h"

namespace hidflash::kernel_rig {

// A fault on the wire, below the instrument's firmware: what a real device
// shows on its control endpoint. It is armed once the AT-th SET_REPORT that
// carries command CMD has been taken, and then hits the next COUNT requests
// of its stage: a GET fault the status reads of that command, a SET fault the
// SET_REPORTs that follow (a stalled SET never hands over its data, so its
// command cannot be known before the fault is decided).
enum class WireKind { Stall, Hang, Disconnect, Short };
struct WireFault {
  WireKind kind = WireKind::Stall;
  bool onSet = false;
  std::uint8_t command = 0;
  std::uint64_t at = 1;
  std::uint64_t count = 1;
  int value = 8;  // Short: the bytes of the report that go out, report ID not counted
  bool armed = false;
  std::uint64_t used = 0;
};

struct HostOptions {
  sim::InstrumentConfig config;
  std::vector<sim::Fault> faults;
  std::vector<WireFault> wireFaults;
  // Not the instrument: another HID device with these identifiers, with an
  // input report and no feature report; it refuses every feature request.
  bool foreign = false;
  std::string imageFile;  // the image the tool should leave in flash
  std::string outDir;     // where the dumps and the summary go ("" : none)
  std::string readyFile;  // created each time the kernel has bound the device
  std::string logFile;    // one line per transfer ("" : none)
  std::optional<std::chrono::milliseconds> replugAfter;  // after an unplug fault
  std::chrono::seconds limit{600};
  bool withInputReport = false;  // set when an input-report fault is given
};

// Parses the shared options; exits with status 2 and the usage on a bad one.
HostOptions parseOptions(int argc, char** argv, const char* program, const char* extraUsage);

// The report descriptor: a vendor collection with a 24-byte feature report
// and no report ID (and an 8-byte input report when asked), or for the
// foreign device a plain 4-byte input report.
std::vector<std::uint8_t> reportDescriptor(const HostOptions& options);

class InstrumentHost {
 public:
  explicit InstrumentHost(HostOptions options);

  // One SET_REPORT of a feature report, `data` as the kernel hands it over:
  // 25 bytes with the report ID first, or the 24 bytes without it. False:
  // the transfer fails.
  bool set(std::uint8_t reportId, std::span<const std::uint8_t> data);
  // One GET_REPORT: the 25 bytes, report ID first. False: it fails.
  bool get(std::uint8_t reportId, std::span<std::uint8_t, 25> reply);

  // The wire fault that hits this request, if one does (its count is taken).
  // Each hit is written to <out>/wire-faults as "<CLOCK_MONOTONIC ms> <kind>
  // <set|get> <arming command>", the moment the request reached the instrument.
  std::optional<WireFault> wireFault(bool set);

  // Called when a fault unplugs the instrument, and when it sends an input
  // report (the transport turns them into device events).
  std::function<void()> onUnplug;
  std::function<void()> onInputReport;

  void plugged(bool on);
  void noteOpen(bool open);
  // Writes <out>/unplug-N.{flash,cells} (at an unplug) or final.* and the summary.
  void dump(const std::string& tag);
  // The summary: counts of requests, plugs and opens, blocks, the valid flag,
  // and the span the block writes took by this program's own clock: from the
  // arrival of the first block write (command 68) to the reply to the last
  // one (block_span_ms), with the number of block writes (block_writes). Any
  // program that writes the image is timed over the same events this way.
  void writeSummary();
  void touchReady() const;

  [[nodiscard]] const HostOptions& options() const { return options_; }

 private:
  void logTransfer(const char* kind, bool ok, std::span<const std::uint8_t> bytes);

  HostOptions options_;
  std::shared_ptr<sim::Instrument> instrument_;
  std::chrono::steady_clock::time_point started_;
  std::FILE* log_ = nullptr;
  std::uint64_t sets_ = 0;
  std::uint64_t gets_ = 0;
  std::uint64_t failed_ = 0;
  int plugs_ = 0;
  int unplugs_ = 0;
  int opens_ = 0;
  std::uint8_t lastCommand_ = 0;
  std::optional<std::chrono::steady_clock::time_point> firstBlockAt_;
  std::optional<std::chrono::steady_clock::time_point> lastBlockReplyAt_;
  std::uint64_t blockWrites_ = 0;
  std::uint64_t flagSetOverWrongArea_ = 0;
  std::array<std::uint64_t, 256> perCommand_{};
};

// What a transport (uhid, FunctionFS) gives the instruments' shared main loop.
struct Transport {
  std::function<int()> fd;           // the descriptor the kernel's requests arrive on (-1: not now)
  std::function<bool(bool)> plug;    // plug in (true) or unplug (false); false: cannot go on
  std::function<bool()> handle;      // answers one request; false: the transport failed
  std::function<void()> markUnplug;  // an unplug fault: unplug once the reply is out
};

// Plugs the instrument in and answers the kernel until SIGTERM or SIGINT or
// the time limit. SIGUSR1 unplugs it and SIGUSR2 plugs it back; an unplug
// fault plugs it back after --replug-after. Returns the exit status; the
// caller then unplugs for good and dumps.
int runInstrument(InstrumentHost& host, const char* program, const Transport& transport);

}  // namespace hidflash::kernel_rig
