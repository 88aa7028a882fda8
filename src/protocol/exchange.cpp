#include "protocol/exchange.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "texts/texts.h"

namespace hidflash {

using std::chrono::milliseconds;

namespace {
// Every failed transfer and every status read showing "not done" costs this.
constexpr milliseconds kRetryWait{10};
// Reply status values.
constexpr std::uint8_t kStatusDone = 1;
constexpr std::uint8_t kStatusBusy = 2;  // 2 and above: not done yet
// Preset in the status byte before the second and third read of a status
// (the first read goes out with kStatusBusy).
constexpr std::uint8_t kStatusRereadFirst = 4;
constexpr std::uint8_t kStatusRereadSecond = 3;
// The attempt budget is shared by status reads showing "not done" and by
// verification resends: a third busy read gives up, a fourth mismatch shows
// the "write error" box.
constexpr std::uint8_t kAttempts = 4;
constexpr std::uint8_t kBusyReadsAllowed = 2;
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
  if (const Ahead* made = takeAhead(true)) {
    if (made->bytes.bytes == RequestReport.bytes) return made->ok;
    // Not the request the batch sent: nothing made ahead counts any more.
    dropTransfersAhead();
  }
  return dev.setFeature(RequestReport.span());
}

bool Exchange::get() {
  HidDevice& dev = device();
  if (dev.featureReportLength() != FeatureReport::kLength) return false;
  if (const Ahead* made = takeAhead(false)) {
    if (!made->ok) return false;
    ReplyReport = made->bytes;
    return true;
  }
  // Read into a scratch copy so that a failed or short read leaves the reply
  // buffer as it was; byte 0 names the report to read.
  FeatureReport incoming = ReplyReport;
  if (!dev.getFeature(incoming.span())) return false;
  ReplyReport = incoming;
  return true;
}

const Exchange::Ahead* Exchange::takeAhead(bool set) {
  if (aheadNext_ >= ahead_.size()) return nullptr;
  if (ahead_[aheadNext_].set != set) {
    dropTransfersAhead();
    return nullptr;
  }
  return &ahead_[aheadNext_++];
}

void Exchange::log(std::string_view text, int code) {
  if (code < 0) {
    view_.appendLog(text);
  } else {
    view_.appendLog(std::string(text) + std::to_string(code));
  }
}

// One budget serves the whole exchange: status reads showing "not done"
// spend it in waitForStatus, echo mismatches spend it here.
bool Exchange::SendCommand(std::uint8_t code, bool verify) {
  std::uint8_t attempts = 0;
  replied_ = false;
  for (;;) {
    if (!sendRequest(code)) {
      log(texts::kProtocolError, code);
      return false;
    }
    switch (waitForStatus(code, attempts)) {
      case StatusWait::Lost:
        log(texts::kProtocolError, code);
        return false;
      case StatusWait::GaveUp:
        log(texts::kCommand, code);
        return false;
      case StatusWait::Done:
        break;
    }
    // The instrument answered this request: even when the echo keeps
    // differing up to the "write error" box, the caller may still judge the
    // answer (a block by its checksum).
    replied_ = true;
    if (!verify || echoMatches()) return true;

    log(texts::kWriteFault);
    log(texts::kWriteRetry);
    if (++attempts >= kAttempts) {
      services_.messageBox(texts::kWriteError);
      return false;
    }
    // The whole request goes out again; only its answer counts now.
    replied_ = false;
  }
}

void Exchange::setCommand(FeatureReport& request, std::uint8_t code) {
  request[0] = 0;
  request.Code() = code;
}

// Sends the request with `code`; a failed send is tried once more after
// 10 ms. Two failed sends mean the command never reached the instrument:
// whatever a status read would show belongs to an earlier command.
bool Exchange::sendRequest(std::uint8_t code) {
  setCommand(RequestReport, code);
  if (send()) return true;
  services_.sleep(kRetryWait);
  return send();
}

// Reads the status until the instrument shows it has finished: 0 or 1, or
// the echo of the command code (which then reads as 1). Every read showing
// 2 or more costs 10 ms and one unit of the shared budget; the third one
// gives up, even when it is the echo.
Exchange::StatusWait Exchange::waitForStatus(std::uint8_t code, std::uint8_t& attempts) {
  for (;;) {
    if (!readStatus()) return StatusWait::Lost;
    const std::uint8_t status = ReplyReport.Code();
    if (status >= kStatusBusy) {
      services_.sleep(kRetryWait);
      if (++attempts > kBusyReadsAllowed) return StatusWait::GaveUp;
    }
    if (status == code) {
      ReplyReport.Code() = kStatusDone;
      return StatusWait::Done;
    }
    if (status < kStatusBusy) return StatusWait::Done;
  }
}

void Exchange::presetFirstRead(FeatureReport& reply) { reply.Code() = kStatusBusy; }

// One status read. A failed read is tried twice more, 10 ms apart; when the
// first two failed, "read fault" is logged whatever the third gives. False
// when all three failed.
bool Exchange::readStatus() {
  presetFirstRead(ReplyReport);
  if (get()) return true;
  services_.sleep(kRetryWait);
  ReplyReport.Code() = kStatusRereadFirst;
  if (get()) return true;
  services_.sleep(kRetryWait);
  ReplyReport.Code() = kStatusRereadSecond;
  const bool third = get();
  log(texts::kReadFault);
  return third;
}

namespace {
bool echoes(const FeatureReport& request, const FeatureReport& reply) {
  const auto sent = request.span().subspan(FeatureReport::kDataOffset, FeatureReport::kDataLength);
  const auto echoed = reply.span().subspan(FeatureReport::kDataOffset, FeatureReport::kDataLength);
  return std::equal(sent.begin(), sent.end(), echoed.begin());
}
}  // namespace

// The instrument echoes the 16 data bytes of a verified command.
bool Exchange::echoMatches() const { return echoes(RequestReport, ReplyReport); }

// The first status read of SendCommand finds the instrument finished (an
// echoed command code counts as "not done" first) and a verified exchange
// ends on the echo.
bool Exchange::answeredAtOnce(const FeatureReport& request, const FeatureReport& reply) {
  return reply.Code() < kStatusBusy && echoes(request, reply);
}

}  // namespace hidflash
