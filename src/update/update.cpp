// The firmware update: the start (checks, erase, not-valid mark), one block
// per tick of Timer2, and the completion on Timer3.
#include <algorithm>
#include <utility>

#include "app/texts.h"
#include "app/tool.h"
#include "protocol/commands.h"
#include "update/firmware_image.h"

namespace hidflash {

namespace {
// Reply byte 5 of cmdReadProtection: the protection bits are set.
constexpr std::uint8_t kProtectedA = 208;
constexpr std::uint8_t kProtectedB = 225;
// Reply byte 4: the write bits are set.
constexpr std::uint8_t kWriteBitsSet = 224;
// Parameters of cmdEraseApp, and its confirmation in reply bytes 1 and 2.
constexpr std::uint8_t kEraseP1 = 12;
constexpr std::uint8_t kEraseP2 = 52;
constexpr std::uint8_t kEraseConfirmed = 255;
// An instrument found without protection bits takes its blocks scrambled:
// D2 and D4 exchanged, marker 68, checksum raised by 56.
constexpr std::uint8_t kScrambledBias = 56;
constexpr std::uint8_t kBlockMarkerPlain = 34;
constexpr std::uint8_t kBlockMarkerScrambled = 68;
constexpr std::uint8_t kBlockP4 = 23;
constexpr std::uint8_t kInstrumentKind = 17;
}  // namespace

void Tool::abandonUpdate() {
  view_.updatePhase(UpdatePhase::Stopped);
  Timer2->stop();
  Timer3->stop();
  Timer1->start();
}

std::string Tool::currentUid() const {
  const HidDevicePtr& current = exchange_.CurrentDevice;
  if (!current || ConnectionDevice.lock() != current) return {};
  return ConnectionUid;
}

bool Tool::owesMark(bool unknownCounts) const {
  const HidDevicePtr& current = exchange_.CurrentDevice;
  if (!current || OwedMarks.empty()) return false;
  const std::string uid = currentUid();
  if (unknownCounts && uid.empty()) return true;
  return std::any_of(OwedMarks.begin(), OwedMarks.end(), [&](const OwedMark& m) {
    return m.device.lock() == current || (!uid.empty() && m.uid == uid);
  });
}

void Tool::oweMark() {
  // An entry that names neither a live device nor an ID can never be matched.
  std::erase_if(OwedMarks, [](const OwedMark& m) { return m.uid.empty() && m.device.expired(); });
  if (!owesMark()) OwedMarks.push_back(OwedMark{exchange_.CurrentDevice, currentUid()});
}

void Tool::settleMark(const HidDevicePtr& device, const std::string& uid) {
  std::erase_if(OwedMarks, [&](const OwedMark& m) {
    return (device && m.device.lock() == device) || (!uid.empty() && m.uid == uid);
  });
}

bool Tool::markAgain(std::uint64_t generation) {
  const HidDevicePtr device = exchange_.CurrentDevice;
  const std::string uid = currentUid();
  Remarking = true;
  const bool marked = exchange_.WriteCell(ValidFlagCell, kValidFlagUpdating);
  Remarking = false;
  if (marked) settleMark(device, uid);
  return !stale(generation);
}

void Tool::B1Click() {
  const std::uint64_t generation = ++UpdateGeneration;
  view_.clearLog();
  log(modelLine(texts::kConnectedSuffix));
  view_.updatePhase(UpdatePhase::Started);
  ImageStart = kImageStart;
  ImageEnd = kImageEnd;

  FeatureReport& request = exchange_.RequestReport;
  FeatureReport& reply = exchange_.ReplyReport;
  try {
    exchange_.SendCommand(cmdReadProtection, false);
    bool canProgram = false;
    if (reply[5] != kProtectedA && reply[5] != kProtectedB) {
      log(texts::kProtectionNotSet);
      ChecksumBias = kScrambledBias;
    } else if (reply[4] == kWriteBitsSet) {
      canProgram = true;
    } else {
      log(texts::kWriteBitsNotSet);
    }

    WriteAddress = ImageStart;
    Timer1->stop();
    Timer3->stop();
    view_.setB1Enabled(false);
    UidRead = false;

    // An instrument that will not be programmed keeps the firmware it has:
    // erasing it would leave it with none. Label1 is not touched: it keeps
    // the last poll's text until the poll, running again at once, replaces
    // it within half a second; the log line says why nothing happened.
    if (!canProgram) {
      abandonUpdate();
      return;
    }

    // From the moment the erase goes out the area may be gone, whatever the
    // answer says, so the mark is owed until the instrument acknowledges it.
    const HidDevicePtr device = exchange_.CurrentDevice;
    const std::string uid = currentUid();
    oweMark();
    request.P1() = kEraseP1;
    request.P2() = kEraseP2;
    // An abandoned exchange confirms nothing, even if the reply buffer holds
    // 255, 255 (a busy reply carries the bytes of an erase still under way).
    const bool erased = exchange_.SendCommand(cmdEraseApp, false) && reply[1] == kEraseConfirmed &&
                        reply[2] == kEraseConfirmed;
    if (!erased) {
      log(texts::kEraseFailed);
      // Whether the area was erased is not known (a lost or garbled answer
      // looks the same as a refusal), so the firmware is marked not valid:
      // the instrument must not start an application that may be gone, and
      // the poll tells the operator to reload it.
      if (exchange_.WriteCell(ValidFlagCell, kValidFlagUpdating)) settleMark(device, uid);
      if (!stale(generation)) abandonUpdate();
      return;
    }
    log(texts::kEraseDone);
    // No block goes out before the instrument has acknowledged the mark: a
    // partial image under valid flag 1 would be started by its boot code.
    const bool marked = exchange_.WriteCell(ValidFlagCell, kValidFlagUpdating);
    if (marked) settleMark(device, uid);
    // The write's box may have stayed open while the instrument was removed
    // and a new update started: that update is not this handler's to touch.
    if (stale(generation)) return;
    if (!marked) {
      abandonUpdate();
      return;
    }
  } catch (const std::exception&) {
    if (!stale(generation)) abandonUpdate();
    return;
  }
  view_.setText(Control::Label1, texts::kUpdating);
  Timer2->start();
}

void Tool::Timer2Timer() {
  Timer2->stop();
  view_.setProgressMax(static_cast<int>(ImageEnd - ImageStart));
  if (WriteAddress >= ImageEnd) {
    Timer3->start();
    return;
  }

  FeatureReport& request = exchange_.RequestReport;
  FeatureReport& reply = exchange_.ReplyReport;
  request.P1() = static_cast<std::uint8_t>(WriteAddress >> 16);
  request.P2() = static_cast<std::uint8_t>(WriteAddress >> 8);
  request.P3() = static_cast<std::uint8_t>(WriteAddress);
  if (DeviceKind == kInstrumentKind) request.P4() = kBlockP4;

  std::uint16_t checksum = static_cast<std::uint16_t>(request.P1() + request.P2() + request.P3() +
                                                      request.P4() + ChecksumBias);
  const std::span<const std::uint8_t> image = FirmwareImage();
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    const std::uint8_t byte = image[WriteAddress - ImageStart];
    request.D(i) = byte;
    ++WriteAddress;
    checksum = static_cast<std::uint16_t>(checksum + byte);
  }
  if (ChecksumBias != 0) {
    std::swap(request.D(2), request.D(4));
    request.D(16) = kBlockMarkerScrambled;
  } else {
    request.D(16) = kBlockMarkerPlain;
  }

  // The exchange's "write error" box may stay open while the instrument is
  // removed and a new update starts; this tick then belongs to nothing.
  const std::uint64_t generation = UpdateGeneration;
  try {
    exchange_.SendCommand(cmdWriteBlock, true);
  } catch (const std::exception&) {
    if (!stale(generation)) abandonUpdate();
    return;
  }
  if (stale(generation)) return;
  view_.setProgressPosition(static_cast<int>(WriteAddress - ImageStart));

  if (checksum == reply[1] + 256U * reply[2]) {
    Timer2->start();
  } else {
    // The taskbar shows the stop while the box waits for the operator.
    view_.updatePhase(UpdatePhase::Stopped);
    services_.messageBox(texts::kBlockFault);
    if (!stale(generation)) abandonUpdate();
  }
}

void Tool::Timer3Timer() {
  Timer3->stop();
  const std::uint64_t generation = UpdateGeneration;
  const bool marked = exchange_.WriteCell(ValidFlagCell, kValidFlagValid);
  if (stale(generation)) return;
  Timer1->start();
  // Success is claimed only when the instrument acknowledged the valid mark;
  // otherwise the exchange's own lines tell what went wrong.
  if (marked) log(texts::kUpdateDone);
  view_.updatePhase(marked ? UpdatePhase::Completed : UpdatePhase::Stopped);
  view_.setB1Enabled(false);
}

}  // namespace hidflash
