// The firmware update: the start (checks, erase, not-valid mark), the blocks
// on the ticks of Timer2, and the completion on Timer3.
#include <algorithm>

#include "app/mark_ledger.h"
#include "app/tool.h"
#include "protocol/commands.h"
#include "texts/texts.h"
#include "update/firmware_image.h"

namespace hidflash {

void Tool::abandonUpdate() {
  view_.updatePhase(UpdatePhase::Stopped);
  Timer2->stop();
  Timer3->stop();
  Timer1->start();
}

void Tool::B1Click() {
  // A mark the instrument may come to owe is matched to it, on a later
  // connection, by its unique ID: nothing is erased before the ID of this
  // connection is known. The button may still be enabled from an earlier
  // connection (a replug between two poll ticks, or an ID read that failed
  // on this one); the press is refused and the button disabled until a poll
  // reads the ID.
  if (marks_.uidOf(exchange_.currentDevice()).empty()) {
    view_.setB1Enabled(false);
    return;
  }
  const std::uint64_t generation = ++updateGeneration_;
  view_.clearLog();
  log(modelLine(texts::kConnectedSuffix));
  view_.updatePhase(UpdatePhase::Started);
  ImageStart = kImageStart;
  ImageEnd = kImageEnd;

  try {
    const ProtectionReading bits = exchange_.ReadProtection();
    bool canProgram = false;
    if (!bits.ok) {
      // The exchange gave up (its lines are in the log): the reply buffer
      // holds an earlier command's answer and says nothing about the bits.
      // The start is abandoned and the block format stays as it was.
    } else if (!bits.protectionSet) {
      log(texts::kProtectionNotSet);
      ChecksumBias = kScrambledChecksumBias;
    } else if (bits.writeBitsSet) {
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
    // it within half a second; the log says why nothing happened.
    if (!canProgram) {
      abandonUpdate();
      return;
    }

    // From the moment the erase goes out the area may be gone, whatever the
    // answer says, so the mark is owed until the instrument acknowledges it.
    const HidDevicePtr device = exchange_.currentDevice();
    const std::string uid = marks_.uidOf(device);
    marks_.owe(device);
    // From here the status line no longer names the firmware as current:
    // the window paints while a slow erase or mark write is under way, and
    // the last poll's «Текущая версия прошивки» would stand over an area that
    // may already be gone.
    view_.setText(Control::Label1, texts::kUpdating);
    if (!exchange_.EraseApp()) {
      log(texts::kEraseFailed);
      // Whether the area was erased is not known (a lost or garbled answer
      // looks the same as a refusal), so the firmware is marked not valid:
      // the instrument must not start an application that may be gone, and
      // the poll tells the operator to reload it.
      if (exchange_.WriteCell(ValidFlagCell, kValidFlagUpdating)) marks_.settle(device, uid);
      if (!stale(generation)) abandonUpdate();
      return;
    }
    log(texts::kEraseDone);
    // No block goes out before the instrument has acknowledged the mark: a
    // partial image under valid flag 1 would be started by its boot code.
    const bool marked = exchange_.WriteCell(ValidFlagCell, kValidFlagUpdating);
    if (marked) marks_.settle(device, uid);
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

  const std::uint64_t generation = updateGeneration_;
  // Where the device takes batches, the next blocks go out at once, one
  // interval apart, and each is then taken through the exchange here as it
  // was answered: the same transfers as one block a tick, without a hand-over
  // to the back end's transfer thread for each. The first block that was not
  // answered at once ends the batch; the exchange goes on with it as usual.
  const std::uint32_t blocks = std::min<std::uint32_t>(
      kBlocksAhead, static_cast<std::uint32_t>((ImageEnd - WriteAddress) / kBlockSize));
  try {
    exchange_.WriteBlocksAhead(
        WriteAddress, FirmwareImage().subspan(WriteAddress - ImageStart, blocks * kBlockSize),
        DeviceKind, ChecksumBias, kBlockInterval);
  } catch (const std::exception&) {
    if (!stale(generation)) abandonUpdate();
    return;
  }
  bool goesOn = false;
  do {
    goesOn = writeNextBlock(generation);
  } while (goesOn && WriteAddress < ImageEnd && exchange_.hasTransfersAhead());
  exchange_.dropTransfersAhead();
  if (goesOn) Timer2->start();
}

bool Tool::writeNextBlock(std::uint64_t generation) {
  const std::uint32_t address = WriteAddress;
  const auto block = FirmwareImage().subspan(address - ImageStart).first<kBlockSize>();
  WriteAddress += kBlockSize;

  // The exchange's "write error" box may stay open while the instrument is
  // removed and a new update starts; this tick then belongs to nothing.
  BlockWrite written;
  try {
    written = exchange_.WriteBlock(address, block, DeviceKind, ChecksumBias);
  } catch (const std::exception&) {
    if (!stale(generation)) abandonUpdate();
    return false;
  }
  if (stale(generation)) return false;
  // Within a batch the bar moves at its last block: the blocks before it were
  // taken through here within microseconds, so each of their positions would
  // stand on the screen for no time at all, and every one that moves the bar
  // by a pixel costs a repaint.
  const bool acknowledged = written.acknowledged();
  if (!acknowledged || !exchange_.hasTransfersAhead()) {
    view_.setProgressPosition(static_cast<int>(WriteAddress - ImageStart));
  }

  if (acknowledged) return true;
  // The taskbar shows the stop while the box waits for the operator.
  view_.updatePhase(UpdatePhase::Stopped);
  services_.messageBox(texts::kBlockFault);
  if (!stale(generation)) abandonUpdate();
  return false;
}

void Tool::Timer3Timer() {
  Timer3->stop();
  const std::uint64_t generation = updateGeneration_;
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
