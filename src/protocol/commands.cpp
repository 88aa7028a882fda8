// Every command the tool sends: the request bytes it sets and what it reads
// back. A byte a command does not set goes out as the previous command left
// it (see exchange.h). Before a command's exchange only which bytes it writes
// matters, not their order; Button6's D12 goes in after its exchange, so only
// the next command carries it.
#include "protocol/commands.h"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "protocol/exchange.h"

namespace hidflash {

namespace {
// The instrument needs this after a cell write before the next command.
constexpr std::chrono::milliseconds kCellWriteWait{5};

// P1 of cmdWriteNumber.
constexpr std::uint8_t kNumberP1 = 130;
// P1-P3 of cmdReadVersion in the poll.
constexpr std::uint8_t kVersionQuery = 255;
// cmdReadProtection: the protection state (reply byte 5) when the
// protection bits are set, and the write-bit state (reply byte 4) when the
// write bits are.
constexpr std::uint8_t kProtectedA = 208;
constexpr std::uint8_t kProtectedB = 225;
constexpr std::uint8_t kWriteBitsSet = 224;
// P1 and P2 of cmdEraseApp, and its confirmation in reply bytes 1 and 2.
constexpr std::uint8_t kEraseP1 = 12;
constexpr std::uint8_t kEraseP2 = 52;
constexpr std::uint8_t kEraseConfirmed = 255;
// P4 and the D16 marker of cmdWriteBlock.
constexpr std::uint8_t kBlockP4 = 23;
constexpr std::uint8_t kBlockMarkerPlain = 34;
constexpr std::uint8_t kBlockMarkerScrambled = 68;
}  // namespace

void Exchange::setCell(std::uint16_t address, std::uint8_t count) {
  RequestReport.P1() = kCellSpace;
  RequestReport.P2() = static_cast<std::uint8_t>(address >> 8);
  RequestReport.P3() = static_cast<std::uint8_t>(address & 0xFF);
  RequestReport.P4() = count;
}

bool Exchange::ReadCell(std::uint16_t address, std::uint8_t count) {
  setCell(address, count);
  try {
    return SendCommand(cmdReadCell, false);
  } catch (const std::exception&) {
    return false;
  }
}

bool Exchange::WriteCell(std::uint16_t address, std::uint8_t value) {
  setCell(address, 1);
  RequestReport.D(0) = value;
  try {
    const bool ok = SendCommand(cmdWriteCell, true);
    services_.sleep(kCellWriteWait);
    return ok;
  } catch (const std::exception&) {
    return false;
  }
}

BatteryReading Exchange::ReadBattery() {
  BatteryReading r;
  r.ok = SendCommand(cmdReadBattery, false);
  r.raw = static_cast<std::uint16_t>(ReplyReport[1] << 8 | ReplyReport[2]);
  return r;
}

bool Exchange::WriteNumber() {
  RequestReport.P1() = kNumberP1;
  return SendCommand(cmdWriteNumber, false);
}

UidReading Exchange::ReadUid() {
  UidReading r;
  r.ok = SendCommand(cmdReadUid, false);
  r.none = ReplyReport.Code() == 1;
  r.bytes = replyValues<kUidLength>();
  return r;
}

void Exchange::setVersionQuery(std::uint8_t p1, std::uint8_t p2, std::uint8_t p3) {
  RequestReport.P1() = p1;
  RequestReport.P2() = p2;
  RequestReport.P3() = p3;
}

VersionReading Exchange::ReadVersion() {
  setVersionQuery(kVersionQuery, kVersionQuery, kVersionQuery);
  VersionReading r;
  r.ok = SendCommand(cmdReadVersion, false);
  r.chars = replyValues<kVersionLength>();
  return r;
}

ProtectionReading Exchange::ReadProtection() {
  ProtectionReading r;
  r.ok = SendCommand(cmdReadProtection, false);
  r.protectionSet = ReplyReport[5] == kProtectedA || ReplyReport[5] == kProtectedB;
  r.writeBitsSet = ReplyReport[4] == kWriteBitsSet;
  return r;
}

bool Exchange::EraseApp() {
  RequestReport.P1() = kEraseP1;
  RequestReport.P2() = kEraseP2;
  // An abandoned exchange confirms nothing, even if the reply buffer holds
  // 255, 255 (a busy reply carries the bytes of an erase still under way).
  return SendCommand(cmdEraseApp, false) && ReplyReport[1] == kEraseConfirmed &&
         ReplyReport[2] == kEraseConfirmed;
}

namespace {
// Sets the request bytes of a block write and returns the checksum the
// instrument must answer it with. P4 is set to 23 only for a device of
// kInstrumentKind (for any other the byte carries over and still counts).
std::uint16_t setBlock(FeatureReport& request, std::uint32_t address,
                       std::span<const std::uint8_t, FeatureReport::kDataLength> data,
                       std::uint8_t deviceKind, std::uint8_t checksumBias) {
  request.P1() = static_cast<std::uint8_t>(address >> 16);
  request.P2() = static_cast<std::uint8_t>(address >> 8);
  request.P3() = static_cast<std::uint8_t>(address);
  if (deviceKind == kInstrumentKind) request.P4() = kBlockP4;

  // The sum of P1-P4, the bias and the 16 bytes as sent before scrambling
  // (the exchange of D2 and D4 does not change it).
  auto expected = static_cast<std::uint16_t>(request.P1() + request.P2() + request.P3() +
                                             request.P4() + checksumBias);
  for (std::size_t i = 0; i < data.size(); ++i) {
    request.D(i) = data[i];
    expected = static_cast<std::uint16_t>(expected + data[i]);
  }
  if (checksumBias != 0) {
    std::swap(request.D(2), request.D(4));
    request.D(16) = kBlockMarkerScrambled;
  } else {
    request.D(16) = kBlockMarkerPlain;
  }
  return expected;
}

std::uint16_t answeredChecksum(const FeatureReport& reply) {
  return static_cast<std::uint16_t>(reply[1] | reply[2] << 8);
}
}  // namespace

BlockWrite Exchange::WriteBlock(std::uint32_t address,
                                std::span<const std::uint8_t, FeatureReport::kDataLength> data,
                                std::uint8_t deviceKind, std::uint8_t checksumBias) {
  BlockWrite r;
  r.expected = setBlock(RequestReport, address, data, deviceKind, checksumBias);
  r.ok = SendCommand(cmdWriteBlock, true);
  r.replied = replied_;
  r.answered = answeredChecksum(ReplyReport);
  return r;
}

void Exchange::WriteBlocksAhead(std::uint32_t address, std::span<const std::uint8_t> data,
                                std::uint8_t deviceKind, std::uint8_t checksumBias,
                                std::chrono::milliseconds interval) {
  dropTransfersAhead();
  HidDevice& dev = device();
  // A device that took no batch takes none later.
  if (&dev == noBatches_) return;
  // send() and get() refuse such a device without a transfer.
  if (dev.featureReportLength() != FeatureReport::kLength) return;

  // Each request is set as WriteBlock and sendRequest will set it, from the
  // one before (the bytes a block does not set carry over), inside the batch:
  // a device that takes no batch costs little more than the call. The batch
  // holds one reference, so that the call allocates nothing.
  struct Batch {
    Exchange& exchange;
    HidDevice& dev;
    std::span<const std::uint8_t> data;
    std::uint32_t address;
    std::uint8_t deviceKind;
    std::uint8_t checksumBias;
    std::chrono::milliseconds interval;
    std::vector<Ahead> made;

    void run() {
      FeatureReport request = exchange.RequestReport;
      FeatureReport reply = exchange.ReplyReport;
      const std::size_t blocks = data.size() / FeatureReport::kDataLength;
      made.reserve(2 * blocks);
      for (std::size_t i = 0; i < blocks; ++i) {
        if (i > 0) exchange.services_.sleep(interval);
        const auto block =
            data.subspan(i * FeatureReport::kDataLength).first<FeatureReport::kDataLength>();
        const std::uint16_t expected =
            setBlock(request, address + static_cast<std::uint32_t>(i * block.size()), block,
                     deviceKind, checksumBias);
        setCommand(request, cmdWriteBlock);
        const bool sent = dev.setFeature(request.span());
        made.push_back({true, sent, request});
        if (!sent) return;
        FeatureReport incoming = reply;
        presetFirstRead(incoming);
        const bool read = dev.getFeature(incoming.span());
        made.push_back({false, read, incoming});
        if (!read) return;
        reply = incoming;
        if (!answeredAtOnce(request, reply) || answeredChecksum(reply) != expected) return;
      }
    }
  } batch{*this, dev, data, address, deviceKind, checksumBias, interval, {}};
  const bool ran = dev.runBatch([&batch] { batch.run(); });
  if (!ran) {
    noBatches_ = &dev;
    return;
  }
  ahead_ = std::move(batch.made);
}

void Exchange::EraseChip() {
  RequestReport.D(1) = 2;
  RequestReport.D(2) = 170;
  RequestReport.D(12) = 119;
  SendCommand(cmdEraseChip, false);
}

void Exchange::EraseOptions() { SendCommand(cmdEraseOptions, false); }

void Exchange::SetWriteBits() {
  RequestReport.P1() = 31;
  RequestReport.P2() = 0;
  RequestReport.P3() = 0;
  RequestReport.P4() = 0;
  RequestReport.D(0) = 1;
  RequestReport.D(1) = 1;
  RequestReport.D(2) = 187;
  RequestReport.D(12) = 153;
  SendCommand(cmdSetWriteBits, false);
}

void Exchange::ReadVersionAlt() {
  setVersionQuery(0, 96, 1);
  SendCommand(cmdReadVersion, false);
  // Only the next command carries this byte.
  RequestReport.D(12) = 119;
}

}  // namespace hidflash
