// The firmware update: the start (checks, erase, not-valid mark), one block
// per tick of Timer2, and the completion on Timer3.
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

void Tool::B1Click() {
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
      Timer2->start();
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
    // erasing it would leave it with none.
    if (!canProgram) {
      abandonUpdate();
      return;
    }

    request.P1() = kEraseP1;
    request.P2() = kEraseP2;
    exchange_.SendCommand(cmdEraseApp, false);
    if (reply[1] != kEraseConfirmed || reply[2] != kEraseConfirmed) {
      log(texts::kEraseFailed);
      // Programming over flash that may not be erased would store a corrupt
      // image and, at the end, mark it valid. Whether the area was erased is
      // not known (a lost or garbled answer looks the same as a refusal), so
      // the firmware is marked not valid: the instrument must not start an
      // application that may be gone, and the poll tells the operator to
      // reload it.
      exchange_.WriteCell(ValidFlagCell, kValidFlagUpdating);
      abandonUpdate();
      return;
    }
    log(texts::kEraseDone);
    // If this write shows its box, Timer2 is already running and programming
    // goes on while the box is open.
    exchange_.WriteCell(ValidFlagCell, kValidFlagUpdating);
  } catch (const std::exception&) {
    abandonUpdate();
    return;
  }
  view_.setText(Control::Label1, texts::kUpdating);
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

  try {
    exchange_.SendCommand(cmdWriteBlock, true);
  } catch (const std::exception&) {
    abandonUpdate();
    return;
  }
  view_.setProgressPosition(static_cast<int>(WriteAddress - ImageStart));

  if (checksum == reply[1] + 256U * reply[2]) {
    Timer2->start();
  } else {
    // The taskbar shows the stop while the box waits for the operator.
    view_.updatePhase(UpdatePhase::Stopped);
    services_.messageBox(texts::kBlockFault);
    abandonUpdate();
  }
}

void Tool::Timer3Timer() {
  Timer3->stop();
  const bool marked = exchange_.WriteCell(ValidFlagCell, kValidFlagValid);
  Timer1->start();
  // Success is claimed only when the instrument acknowledged the valid mark;
  // otherwise the exchange's own lines tell what went wrong.
  if (marked) log(texts::kUpdateDone);
  view_.updatePhase(marked ? UpdatePhase::Completed : UpdatePhase::Stopped);
  view_.setB1Enabled(false);
}

}  // namespace hidflash
