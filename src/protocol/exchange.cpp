#include "protocol/exchange.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "app/texts.h"
#include "protocol/commands.h"

namespace hidflash {

using std::chrono::milliseconds;

namespace {
// Every failed transfer and every status read showing "not done" costs this.
constexpr milliseconds kRetryWait{10};
// The instrument needs this after a cell write before the next command.
constexpr milliseconds kCellWriteWait{5};
// Reply status values.
constexpr std::uint8_t kStatusBusy = 2;  // 2 and above: not done yet
constexpr std::uint8_t kStatusRereadFirst = 4;
constexpr std::uint8_t kStatusRereadSecond = 3;
// The attempt budget is shared by status reads and verification resends.
constexpr std::uint8_t kAttempts = 4;
constexpr std::uint8_t kBusyReadsAllowed = 2;
constexpr std::uint8_t kFinished = 40;
}  // namespace

NoDeviceError::NoDeviceError() : std::runtime_error(std::string(texts::kNoDevice)) {}

HidDevice& Exchange::device() {
  if (!CurrentDevice) throw NoDeviceError();
  return *CurrentDevice;
}

// A device that reports a feature length other than the instrument's 25 bytes
// is not the instrument we know: the transfer is refused as failed rather than
// run with a length that does not fit the report buffers.
bool Exchange::send() {
  HidDevice& dev = device();
  if (dev.featureReportLength() != FeatureReport::kLength) return false;
  return dev.setFeature(RequestReport.span());
}

bool Exchange::get() {
  HidDevice& dev = device();
  if (dev.featureReportLength() != FeatureReport::kLength) return false;
  // Read into a scratch copy so that a failed or short read leaves the reply
  // buffer as it was; byte 0 names the report to read.
  FeatureReport incoming = ReplyReport;
  if (!dev.getFeature(incoming.span())) return false;
  ReplyReport = incoming;
  return true;
}

void Exchange::log(std::string_view text, int code) {
  if (code < 0) {
    view_.appendLog(text);
  } else {
    view_.appendLog(std::string(text) + std::to_string(code));
  }
}

bool Exchange::SendCommand(std::uint8_t code, bool verify) {
  std::uint8_t attempts = 0;
  while (attempts < kAttempts) {
    RequestReport[0] = 0;
    RequestReport.Code() = code;
    if (!send()) {
      services_.sleep(kRetryWait);
      // Two failed sends mean the command never reached the instrument:
      // whatever a status read would show belongs to an earlier command.
      if (!send()) {
        log(texts::kProtocolError, code);
        return false;
      }
    }

    // Status poll: read until the instrument shows it has finished.
    for (;;) {
      ReplyReport.Code() = kStatusBusy;
      if (!get()) {
        services_.sleep(kRetryWait);
        ReplyReport.Code() = kStatusRereadFirst;
        if (!get()) {
          services_.sleep(kRetryWait);
          ReplyReport.Code() = kStatusRereadSecond;
          const bool third = get();
          log(texts::kReadFault);
          if (!third) {
            log(texts::kProtocolError, code);
            return false;
          }
        }
      }
      const std::uint8_t status = ReplyReport.Code();
      if (status >= kStatusBusy) {
        services_.sleep(kRetryWait);
        ++attempts;
        if (attempts > kBusyReadsAllowed) {
          log(texts::kCommand, code);
          return false;
        }
        if (status != code) continue;  // still busy: read again
      }
      break;
    }
    // An echo of the command code means "done", like a status of 1.
    if (ReplyReport.Code() == code) ReplyReport.Code() = 1;

    if (verify && !std::equal(RequestReport.bytes.begin() + FeatureReport::kDataOffset,
                              RequestReport.bytes.begin() + FeatureReport::kDataOffset + 16,
                              ReplyReport.bytes.begin() + FeatureReport::kDataOffset)) {
      log(texts::kWriteFault);
      log(texts::kWriteRetry);
      ++attempts;
      continue;
    }
    attempts = kFinished;
  }
  if (attempts == kAttempts) {
    services_.messageBox(texts::kWriteError);
    return false;
  }
  return true;
}

bool Exchange::ReadCell(std::uint16_t address, std::uint8_t count) {
  RequestReport.P1() = kCellSpace;
  RequestReport.P2() = static_cast<std::uint8_t>(address >> 8);
  RequestReport.P3() = static_cast<std::uint8_t>(address & 0xFF);
  RequestReport.P4() = count;
  try {
    return SendCommand(cmdReadCell, false);
  } catch (const std::exception&) {
    return false;
  }
}

bool Exchange::WriteCell(std::uint16_t address, std::uint8_t value) {
  RequestReport.P1() = kCellSpace;
  RequestReport.P2() = static_cast<std::uint8_t>(address >> 8);
  RequestReport.P3() = static_cast<std::uint8_t>(address & 0xFF);
  RequestReport.P4() = 1;
  RequestReport.D(0) = value;
  try {
    const bool ok = SendCommand(cmdWriteCell, true);
    services_.sleep(kCellWriteWait);
    return ok;
  } catch (const std::exception&) {
    return false;
  }
}

void Exchange::EraseChip() {
  RequestReport.D(1) = 2;
  RequestReport.D(2) = 170;
  RequestReport.D(12) = 119;
  SendCommand(cmdEraseChip, false);
}

void Exchange::EraseOptions() { SendCommand(cmdEraseOptions, false); }

void Exchange::WriteNumber() {
  RequestReport.P1() = 130;
  SendCommand(cmdWriteNumber, false);
}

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
  RequestReport.P1() = 0;
  RequestReport.P2() = 96;
  RequestReport.P3() = 1;
  SendCommand(cmdReadVersion, false);
  // Only the next command carries this byte.
  RequestReport.D(12) = 119;
}

}  // namespace hidflash
