/*
 * Simulates the instrument in memory, so the host's exchange code can run without hardware. A
 * request given to setFeature is counted, may arm or spend faults, and then goes to act, which
 * changes the flash, cells or configuration and prepares one complete reply. getFeature hands out
 * a copy of that reply, first altered by busy reads and faults, so repeated reads start from the
 * same stored answer. Whenever the valid flag is written or read, the flash is compared with the
 * expected image, and a flag of 1 over wrong contents counts as a breach.
 */
#include "sim/instrument.h"

#include <algorithm>

#include "platform/transfer_log.h"
#include "protocol/commands.h"

namespace hidflash::sim {

namespace {
constexpr std::uint8_t kScrambledMarker = 68;
constexpr std::uint16_t kScrambledBias = 56;
// Values start at reply byte 1, so 23 of them end at byte 23 and leave byte 24 for the status.
constexpr std::size_t kMaxCellsPerRead = 23;

// The firmware the instrument left the factory with: anything but the image.
std::uint8_t installedPattern(std::uint32_t address) {
  // Depends on the address alone, so every run starts from the same contents: address 0 gives 3,
  // and address 256 gives 0x703 ^ 1, cut to 0x02.
  return static_cast<std::uint8_t>((address * 7U + 3U) ^ (address >> 8));
}
}  // namespace

std::array<CommandReply, 256> InstrumentConfig::defaultReplies() {
  std::array<CommandReply, 256> replies{};
  replies[cmdWriteCell].status = Status::Echo;
  replies[cmdWriteBlock].status = Status::Echo;
  return replies;
}

void InstrumentConfig::setAllStatus(Status status) {
  for (CommandReply& reply : replies) reply.status = status;
  // The host takes a finished status of 1, or an echo it turns into 1, as "no unique ID", so only
  // 0 lets the configured one through.
  replies[cmdReadUid].status = Status::Zero;
}

Instrument::Instrument(InstrumentConfig config, std::function<Micros()> clock, Trace* trace)
    : config_(std::move(config)), clock_(std::move(clock)), trace_(trace), flash_(kFlashSize) {
  for (std::uint32_t a = 0; a < kFlashSize; ++a) flash_[a] = installedPattern(a);
  cells_[ValidFlagCell] = config_.validFlag;
  cells_[252] = 0x10;
  cells_[253] = 0x20;
}

std::size_t Instrument::featureReportLength() { return config_.featureLength; }

void Instrument::setExpectedImage(std::span<const std::uint8_t> image) {
  expected_.assign(image.begin(), image.end());
}

bool Instrument::areaMatchesImage() const {
  // With no image set nothing matches, and an image running past the flash is refused before the
  // comparison could read beyond it.
  if (expected_.empty() || kAreaStart + expected_.size() > kFlashSize) return false;
  return std::equal(expected_.begin(), expected_.end(), flash_.begin() + kAreaStart);
}

void Instrument::checkValid(std::uint8_t value, bool read) {
  // The starting contents differ from the image by design, so a flag of 1 counts only once an
  // erase or block write has changed the flash.
  if (value == kValidFlagValid && touched_ && !areaMatchesImage()) {
    ++breaches_;
    if (trace_ != nullptr) trace_->add("SIM", "invariant breach: valid flag 1 over a wrong area");
    if (onBreach) onBreach(read);
  }
}

void Instrument::latency() {
  if (latency_.count() > 0 && wait_) wait_(latency_);
}

void Instrument::record(bool set, bool ok, std::span<const std::uint8_t> bytes) {
  if (trace_ != nullptr && trace_->active()) {
    trace_->add(set ? "SET" : "GET", transferText(set, ok, bytes));
  }
  if (!recording_) return;
  Transfer t;
  t.set = set;
  t.ok = ok;
  t.time = clock_();
  std::copy_n(bytes.begin(), std::min(bytes.size(), t.bytes.size()), t.bytes.begin());
  transfers_.push_back(t);
}

std::vector<FeatureReport> Instrument::requests() const {
  std::vector<FeatureReport> out;
  for (const Transfer& t : transfers_) {
    if (!t.set) continue;
    FeatureReport r;
    r.bytes = t.bytes;
    out.push_back(r);
  }
  return out;
}

bool Instrument::take(FaultKind kind, int* value) {
  bool hit = false;
  for (Armed& a : faults_) {
    if (!a.active || a.fault.kind != kind) continue;
    // For a fault on a read this is the command of the latest request, since a read carries no
    // code of its own.
    if (a.fault.command != 0 && a.fault.command != lastCode_) continue;
    // A count of 0 leaves the fault armed without limit.
    if (a.fault.count != 0 && a.used >= a.fault.count) continue;
    ++a.used;
    if (value != nullptr) *value = a.fault.value;
    hit = true;
    if (kind == FaultKind::Garbage && value != nullptr) {
      // The shift leaves 31 bits, so the noise value is never negative as an int.
      a.garbageState = a.garbageState * 6364136223846793005ULL + 1442695040888963407ULL;
      *value = static_cast<int>(a.garbageState >> 33);
    }
    break;
  }
  return hit;
}

bool Instrument::setFeature(std::span<const std::uint8_t> report) {
  latency();
  if (report.size() < FeatureReport::kLength) {
    record(true, false, report);
    return false;
  }
  FeatureReport request;
  std::copy_n(report.begin(), FeatureReport::kLength, request.bytes.begin());
  const std::uint8_t code = request.Code();
  lastCode_ = code;
  ++sets_;
  ++perCommand_[code];
  for (Armed& a : faults_) {
    if (a.active) continue;
    if (a.fault.command != 0 && a.fault.command != code) continue;
    // Counts include resends and requests that then fail: a fault with command 68 and at 3 arms on
    // the third block write request, whatever else was sent between.
    const std::uint64_t n = a.fault.command == 0 ? sets_ : perCommand_[code];
    if (n == a.fault.at) a.active = true;
  }
  if (!plugged_) {
    record(true, false, report);
    return false;
  }
  if (take(FaultKind::Unplug)) {
    plugged_ = false;
    record(true, false, report);
    if (trace_ != nullptr) trace_->add("SIM", "unplugged");
    if (onUnplug) onUnplug();
    return false;
  }
  if (take(FaultKind::InputReport) && onInputReport) onInputReport();
  int note = 0;
  if (take(FaultKind::Notify, &note) && onNotify) onNotify(note);
  // The request is dropped before act, so the reply of the previous command stays in place for
  // later reads.
  if (take(FaultKind::FailSet)) {
    record(true, false, report);
    return false;
  }
  record(true, true, report);
  act(request);
  return true;
}

bool Instrument::getFeature(std::span<std::uint8_t> report) {
  latency();
  if (!plugged_ || take(FaultKind::FailGet) || config_.replyLength < report.size()) {
    record(false, false, reply_.span());
    return false;
  }
  FeatureReport out = reply_;
  int busy = 0;
  if (busyLeft_ > 0) {
    --busyLeft_;
    out.Code() = busyValue_;
  } else if (take(FaultKind::Busy, &busy)) {
    // A value below 2 would read as finished to the host, so 5 stands in for it.
    out.Code() = static_cast<std::uint8_t>(busy >= 2 ? busy : 5);
  }
  int echoByte = 0;
  if (take(FaultKind::WrongEcho, &echoByte)) {
    out.D(echoByte > 0 && echoByte < 16 ? static_cast<std::size_t>(echoByte) : 0) ^= 0x01;
  }
  int checksumByte = 0;
  if (take(FaultKind::WrongChecksum, &checksumByte)) {
    const std::size_t i = checksumByte == 2 ? 2 : 1;
    out[i] = static_cast<std::uint8_t>(out[i] + 1);
  }
  int noise = 0;
  if (take(FaultKind::Garbage, &noise)) {
    // The generator below would stay at zero forever from a zero seed, so the lowest bit is forced
    // on.
    std::uint32_t x = static_cast<std::uint32_t>(noise) | 1U;
    for (std::size_t i = 1; i < out.bytes.size(); ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      out[i] = static_cast<std::uint8_t>(x);
    }
  }
  // A longer answer is cut to the buffer, as hidraw does.
  std::copy_n(out.bytes.begin(), std::min(report.size(), out.bytes.size()), report.begin());
  std::fill(report.begin() + static_cast<std::ptrdiff_t>(std::min(report.size(), out.bytes.size())),
            report.end(), std::uint8_t{0});
  record(false, true, out.span());
  return true;
}

void Instrument::act(const FeatureReport& request) {
  const std::uint8_t code = request.Code();
  FeatureReport r;
  const auto P = [&](std::size_t i) { return request[i]; };
  switch (code) {
    case cmdReadUid:
      std::copy(config_.uid.begin(), config_.uid.end(), r.bytes.begin() + 1);
      break;
    case cmdReadProtection:
      r[4] = config_.writeBits;
      r[5] = config_.protection;
      break;
    case cmdEraseApp:
      if (P(1) == 12 && P(2) == 52 && !config_.eraseWorks) {
        r[1] = config_.failedEraseReply[0];
        r[2] = config_.failedEraseReply[1];
      } else if (P(1) == 12 && P(2) == 52) {
        std::fill(flash_.begin() + kAreaStart, flash_.end(), std::uint8_t{0xFF});
        touched_ = true;
        ++erases_;
        r[1] = 255;
        r[2] = 255;
      }
      break;
    case cmdEraseChip:
      std::fill(flash_.begin(), flash_.end(), std::uint8_t{0xFF});
      touched_ = true;
      ++erases_;
      break;
    case cmdReadBattery:
      r[1] = static_cast<std::uint8_t>(config_.batteryRaw >> 8);
      r[2] = static_cast<std::uint8_t>(config_.batteryRaw & 0xFF);
      break;
    case cmdWriteCell:
      if (P(1) == kCellSpace) {
        const auto address = static_cast<std::uint16_t>(P(2) << 8 | P(3));
        const std::uint8_t value = request[FeatureReport::kDataOffset];
        if (address == ValidFlagCell) checkValid(value, false);
        cells_[address] = value;
      }
      // The echo goes back even when P1 selects another space and nothing was stored.
      std::copy_n(request.bytes.begin() + 5, 16, r.bytes.begin() + 5);
      break;
    case cmdWriteBlock: {
      std::array<std::uint8_t, 16> data{};
      std::copy_n(request.bytes.begin() + 5, 16, data.begin());
      const bool scrambled = request[21] == kScrambledMarker;
      // Undoes the exchange made by the sender, so the flash receives the bytes in image order.
      if (scrambled) std::swap(data[2], data[4]);
      std::uint16_t sum = static_cast<std::uint16_t>(P(1) + P(2) + P(3) + P(4));
      for (std::uint8_t b : data) sum = static_cast<std::uint16_t>(sum + b);
      // For P1-P4 of 0, 128, 0, 23 and sixteen bytes of 255 the sum is 151 + 4080 = 4231;
      // scrambled it is 4287, answered as 0xBF, then 0x10.
      if (scrambled) sum = static_cast<std::uint16_t>(sum + kScrambledBias);
      const std::uint32_t address = static_cast<std::uint32_t>(P(1)) << 16 | P(2) << 8 | P(3);
      if (address >= kAreaStart && address + 16 <= kFlashSize) {
        // Programming can only clear bits: 0xF0 written over 0x0F leaves 0x00, so a block comes
        // out right only over erased 0xFF bytes or bits already matching. A block outside the area
        // is not stored but still gets its checksum and echo.
        for (std::size_t i = 0; i < 16; ++i) flash_[address + i] &= data[i];
        touched_ = true;
        ++blocksWritten_;
      }
      r[1] = static_cast<std::uint8_t>(sum & 0xFF);
      r[2] = static_cast<std::uint8_t>(sum >> 8);
      // Echoes the bytes as they arrived, still exchanged if scrambled, because the host compares
      // them with what it sent.
      std::copy_n(request.bytes.begin() + 5, 16, r.bytes.begin() + 5);
      break;
    }
    case cmdReadCell:
      if (P(1) == kCellSpace) {
        const auto address = static_cast<std::uint16_t>(P(2) << 8 | P(3));
        const std::size_t n = std::min<std::size_t>(P(4), kMaxCellsPerRead);
        for (std::size_t i = 0; i < n; ++i) {
          r[1 + i] = cells_[static_cast<std::uint16_t>(address + i)];
        }
        // Checks only when the range covers the flag: from cell 252, a count of 3 reaches 254 but
        // a count of 2 does not.
        if (address <= ValidFlagCell && ValidFlagCell < address + n) {
          checkValid(cells_[ValidFlagCell], true);
        }
      }
      break;
    case cmdReadVersion:
      for (std::size_t i = 0; i < 5 && i < config_.version.size(); ++i) {
        r[1 + i] = static_cast<std::uint8_t>(config_.version[i]);
      }
      break;
    case cmdSetWriteBits:
      // Kept in the configuration, so the next protection read reports the bits as set.
      config_.writeBits = 224;
      break;
    default:
      break;
  }
  const CommandReply& style = config_.replies[code];
  switch (style.status) {
    case Status::Zero:
      r.Code() = 0;
      break;
    case Status::One:
      r.Code() = 1;
      break;
    case Status::Echo:
      r.Code() = code;
      break;
  }
  // Each request acted on restarts the count, dropping busy reads left from the one before. The
  // host gives up on its third read of 2 or more, and an echo counts as one: two busy reads
  // followed by status 1 succeed, followed by an echo they do not.
  busyLeft_ = style.busyReads;
  busyValue_ = style.busyValue;
  reply_ = r;
}

}  // namespace hidflash::sim
