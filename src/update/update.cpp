// The firmware update: the start (checks, erase, not-valid mark), one block
// per tick of Timer2, and the completion on Timer3.
#include "app/tool.h"
#include "protocol/commands.h"
#include "texts/texts.h"
#include "update/firmware_image.h"

namespace hidflash {

void Tool::abandonUpdate() {
  Timer2->stop();
  Timer3->stop();
  Timer1->start();
}

void Tool::B1Click() {
  view_.clearLog();
  log(modelLine(texts::kConnectedSuffix));
  ImageStart = kImageStart;
  ImageEnd = kImageEnd;

  try {
    const ProtectionReading bits = exchange_.ReadProtection();
    bool canProgram = false;
    if (!bits.protectionSet) {
      log(texts::kProtectionNotSet);
      ChecksumBias = kScrambledChecksumBias;
    } else if (bits.writeBitsSet) {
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

    if (!exchange_.EraseApp()) {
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

  const std::uint32_t address = WriteAddress;
  const auto block = FirmwareImage().subspan(address - ImageStart).first<kBlockSize>();
  WriteAddress += kBlockSize;

  BlockWrite written;
  try {
    written = exchange_.WriteBlock(address, block, DeviceKind, ChecksumBias);
  } catch (const std::exception&) {
    abandonUpdate();
    return;
  }
  view_.setProgressPosition(static_cast<int>(WriteAddress - ImageStart));

  if (written.acknowledged()) {
    Timer2->start();
  } else {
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
  view_.setB1Enabled(false);
}

}  // namespace hidflash
