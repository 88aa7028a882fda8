// The simulated instrument: a model of the ЮФ-16 behind the HID device
// interface, answering feature reports the way the instrument does.
//
// Model:
//  * flash of 0x20000 bytes; the application area [0x6000, 0x20000) starts
//    with an "installed firmware" pattern. Erase sets the area to 0xFF; a
//    block write ANDs its 16 bytes into flash, as NOR flash programs, so a
//    block written over unerased flash leaves wrong bytes behind;
//  * byte-wide parameter cells with 16-bit addresses (254: valid flag);
//  * a 12-byte unique ID, a raw battery reading, a five-character version,
//    the protection byte and the write-bit byte of cmdReadProtection.
//
// Each SET_REPORT is one command: the instrument acts on it and prepares its
// reply; the following GET_REPORTs return that reply, first `busyReads` times
// with a busy status, then with the final status (0, 1 or the echo of the
// command code, chosen per command).
//
// Reply rules (bytes not named are 0):
//   9  bytes 1-12 unique ID               19 byte 4 write bits, byte 5 protection
//   25 erase area; bytes 1, 2 = 255       28 erase whole flash
//   45 byte 1 battery high, byte 2 low    63 write cell P2:P3 := D0; echo D0-D15
//   68 write block at P1:P2:P3; bytes 1 (low), 2 (high) = P1+P2+P3+P4+ΣD0..D15,
//      plus 56 when the block comes scrambled (D16 = 68: D2/D4 exchanged); the
//      instrument unscrambles before writing; echo of D0-D15 in bytes 5-20
//   71 cells P2:P3 onwards, P4 of them, in bytes 1..  (at most 23)
//   75 bytes 1-5 version text             77 write bits := 224
//   20, 65 and unknown codes: nothing.
//
// Invariant checked all along: once the application area has been erased or
// written, the valid cell must not be set to or read as 1 while the area
// differs from the expected image. Each breach is counted.
//
// Faults are rules that fire on chosen transfers (see Fault).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/hid.h"
#include "protocol/feature_report.h"
#include "sim/trace.h"

namespace hidflash::sim {

// The status the instrument gives when a command is done.
enum class Status : std::uint8_t { Zero, One, Echo };

struct CommandReply {
  Status status = Status::Zero;
  int busyReads = 0;           // reads with a busy status before the final one
  std::uint8_t busyValue = 5;  // that busy status (2 or more, not the code)
};

struct InstrumentConfig {
  HidAttributes ids{0xFF4D, 0xF521};
  std::array<std::uint8_t, 12> uid{0x12, 0xAB, 0x34, 0xCD, 0x56, 0xEF,
                                   0x01, 0x23, 0x45, 0x67, 0x89, 0x9A};
  std::uint16_t batteryRaw = 3800;
  std::string version = "G1.16";  // five bytes are sent; shorter is padded with 0
  std::uint8_t protection = 225;
  std::uint8_t writeBits = 224;
  std::uint8_t validFlag = 1;
  // Whether an application-area erase works; a failed one leaves flash as it
  // was and answers with `failedEraseReply` in bytes 1 and 2 instead of 255, 255.
  bool eraseWorks = true;
  std::array<std::uint8_t, 2> failedEraseReply{255, 254};
  // The reported feature report length (report-ID byte included).
  std::size_t featureLength = 25;
  // How many bytes the instrument answers a GET with. Longer answers are cut
  // to the caller's buffer; shorter ones make the read fail.
  std::size_t replyLength = 25;
  // Per command code; the default instrument answers status 0, and the two
  // verified writes (63, 68) with the echo of the command code.
  std::array<CommandReply, 256> replies = defaultReplies();

  static std::array<CommandReply, 256> defaultReplies();
  // Every command with `status` (cmdReadUid keeps 0: 1 would mean "no ID").
  void setAllStatus(Status status);
};

enum class FaultKind {
  FailSet,        // the SET fails
  FailGet,        // the GET fails
  Busy,           // the GET shows the busy value `value` (default 5)
  WrongEcho,      // the reply's echo differs: D`value` (0-15) flipped,
                  // D0 for any other value
  WrongChecksum,  // the block checksum is off by one: in its low byte (reply
                  // byte 1), or with `value` 2 in its high byte (byte 2)
  Garbage,        // the GET returns bytes from a fixed pseudo-random stream
  Unplug,         // the instrument is unplugged at this transfer (it fails)
  InputReport,    // an input report is sent at this transfer
  Notify,         // onNotify(value) is called at this transfer (a test hook)
};

// A rule: it arms at the `at`-th SET of `command` (0: of any command) and then
// affects `count` matching transfers (0: every one from then on): SETs for
// FailSet, GETs for the GET faults, and the arming SET itself for Unplug,
// InputReport and Notify. A GET belongs to the command of the last SET.
struct Fault {
  FaultKind kind = FaultKind::FailSet;
  std::uint8_t command = 0;
  std::uint64_t at = 1;
  std::uint64_t count = 1;
  int value = 0;
};

struct Transfer {
  bool set = false;  // SET_REPORT (else GET_REPORT)
  bool ok = false;
  Micros time{0};
  std::array<std::uint8_t, FeatureReport::kLength> bytes{};
};

class Instrument : public HidDevice {
 public:
  static constexpr std::uint32_t kFlashSize = 0x20000;
  static constexpr std::uint32_t kAreaStart = 0x6000;

  // `clock` stamps transfers and traces; `trace` may be null.
  Instrument(InstrumentConfig config, std::function<Micros()> clock, Trace* trace);

  // HidDevice.
  [[nodiscard]] HidAttributes attributes() const override { return config_.ids; }
  [[nodiscard]] std::string path() const override { return path_; }
  [[nodiscard]] std::size_t featureReportLength() override;
  bool setFeature(std::span<const std::uint8_t> report) override;
  bool getFeature(std::span<std::uint8_t> report) override;

  void setPath(std::string path) { path_ = std::move(path); }
  InstrumentConfig& config() { return config_; }

  // Faults.
  void addFault(const Fault& fault) { faults_.push_back(Armed{fault, 0, false, 0}); }
  void clearFaults() { faults_.clear(); }

  // Plugging. While unplugged every transfer fails. `onUnplug` is called
  // when a fault unplugs the instrument, `onInputReport` when a fault sends
  // an input report (the controller turns them into events).
  void setPlugged(bool plugged) { plugged_ = plugged; }
  [[nodiscard]] bool plugged() const { return plugged_; }
  std::function<void()> onUnplug;
  std::function<void()> onInputReport;
  std::function<void(int)> onNotify;

  // A per-transfer delay (USB latency): called with the latency before each
  // transfer. Set by the demo (real sleep) or the benchmarks (virtual time).
  void setLatency(Micros latency, std::function<void(Micros)> wait) {
    latency_ = latency;
    wait_ = std::move(wait);
  }

  // What the image should be; the invariant compares against it.
  void setExpectedImage(std::span<const std::uint8_t> image);
  [[nodiscard]] bool areaMatchesImage() const;
  [[nodiscard]] int invariantBreaches() const { return breaches_; }
  // Called at each breach; `read`: the flag was read as 1 (else written).
  std::function<void(bool read)> onBreach;
  // Whether the area has been erased or written since start.
  [[nodiscard]] bool touched() const { return touched_; }

  // State for tests.
  [[nodiscard]] std::uint8_t cell(std::uint16_t address) const { return cells_[address]; }
  void setCell(std::uint16_t address, std::uint8_t value) { cells_[address] = value; }
  [[nodiscard]] std::span<const std::uint8_t> flash() const { return flash_; }
  [[nodiscard]] std::uint64_t blocksWritten() const { return blocksWritten_; }
  [[nodiscard]] std::uint64_t erases() const { return erases_; }
  [[nodiscard]] std::uint64_t setCount() const { return sets_; }
  [[nodiscard]] std::uint64_t commandCount(std::uint8_t code) const { return perCommand_[code]; }

  // Every transfer, in order (when recording is on; it is by default).
  void setRecording(bool on) { recording_ = on; }
  [[nodiscard]] const std::vector<Transfer>& transfers() const { return transfers_; }
  void clearTransfers() { transfers_.clear(); }
  // The SETs only, as sent.
  [[nodiscard]] std::vector<FeatureReport> requests() const;

 private:
  struct Armed {
    Fault fault;
    std::uint64_t used;
    bool active;
    std::uint64_t garbageState;
  };
  // Whether an armed rule of `kind` for the current command applies to this
  // transfer (counting it); `value` receives the rule's value (for Garbage,
  // the next number of the rule's stream).
  bool take(FaultKind kind, int* value = nullptr);
  void act(const FeatureReport& request);
  void checkValid(std::uint8_t value, bool read);
  void record(bool set, bool ok, std::span<const std::uint8_t> bytes);
  void latency();

  InstrumentConfig config_;
  std::function<Micros()> clock_;
  Trace* trace_;
  std::string path_ = "sim:instrument";
  bool plugged_ = true;
  Micros latency_{0};
  std::function<void(Micros)> wait_;

  std::vector<std::uint8_t> flash_;
  std::array<std::uint8_t, 65536> cells_{};
  std::vector<std::uint8_t> expected_;
  bool touched_ = false;  // the area was erased or written since start
  int breaches_ = 0;

  FeatureReport reply_;
  std::uint8_t lastCode_ = 0;
  int busyLeft_ = 0;
  std::uint8_t busyValue_ = 5;

  std::vector<Armed> faults_;
  std::uint64_t sets_ = 0;
  std::array<std::uint64_t, 256> perCommand_{};
  std::uint64_t blocksWritten_ = 0;
  std::uint64_t erases_ = 0;
  bool recording_ = true;
  std::vector<Transfer> transfers_;
};

// Any other HID device (a mouse, a keyboard): it answers no feature report.
class ForeignDevice : public HidDevice {
 public:
  ForeignDevice(HidAttributes ids, std::string path) : ids_(ids), path_(std::move(path)) {}
  [[nodiscard]] HidAttributes attributes() const override { return ids_; }
  [[nodiscard]] std::string path() const override { return path_; }
  [[nodiscard]] std::size_t featureReportLength() override { return 0; }
  bool setFeature(std::span<const std::uint8_t>) override { return false; }
  bool getFeature(std::span<std::uint8_t>) override { return false; }

 private:
  HidAttributes ids_;
  std::string path_;
};

}  // namespace hidflash::sim
