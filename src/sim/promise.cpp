/*
 * Checks an update from two sides: hooks on the instrument, view and loop catch breaches while the
 * rig runs, and a walk over the recorded transfers at the end finds blocks written too early or
 * out of order. The constructor installs the hooks and the destructor removes them, so the rig
 * must outlive the check. Both sides report through broke(), which puts live breaches ahead of
 * those from the record. finish() needs the transfers still held by the instrument, since the walk
 * starts from the first one kept.
 */
#include "sim/promise.h"

#include <algorithm>

#include "protocol/commands.h"
#include "texts/texts.h"
#include "update/firmware_image.h"

namespace hidflash::sim {

namespace {
constexpr std::size_t kCode = 24;
constexpr std::uint8_t kEraseConfirmed = 255;

std::string at(const Rig& rig) { return " at " + Trace::time(rig.loop.now()) + " ms"; }
}  // namespace

PromiseCheck::PromiseCheck(Rig& rig) : rig_(rig) {
  rig_.instrument->setRecording(true);
  rig_.instrument->onBreach = [this](bool read) {
    if (!read) {
      broke("valid flag written as 1 over a wrong area" + at(rig_));
    } else if (!rig_.tool.markOwed()) {
      broke("valid flag read as 1 over a wrong area the tool did not know of" + at(rig_));
    } else {
      ++excusedReads_;
    }
  };
  rig_.view.onText = [this](Control control, std::string_view text) {
    if (control != Control::Label1 || !text.starts_with(texts::kCurrentVersion)) return;
    // An untouched area may differ from the new image simply because the old firmware is still
    // installed, and showing its version is then correct. Only an erase or a block write makes the
    // text a false claim.
    if (rig_.instrument->touched() && !rig_.instrument->areaMatchesImage()) {
      std::string what = "\"";
      what.append(text).append("\" shown over a wrong area").append(at(rig_));
      broke(what);
    }
  };
  rig_.view.onLog = [this](std::string_view line) {
    if (line != texts::kUpdateDone) return;
    if (!rig_.instrument->areaMatchesImage() ||
        rig_.instrument->cell(ValidFlagCell) != kValidFlagValid) {
      broke("success logged over a wrong image or without the valid flag" + at(rig_));
    }
  };
  // Boxes can nest, so the generations form a stack and a close takes the innermost. A box opened
  // at generation 4 and closed at 5 belongs to an overtaken handler.
  rig_.loop.onBoxOpened = [this] { boxGenerations_.push_back(rig_.tool.updateGeneration()); };
  rig_.loop.onBoxClosed = [this] {
    const std::uint64_t opened = boxGenerations_.back();
    boxGenerations_.pop_back();
    if (opened != rig_.tool.updateGeneration()) {
      // The handler that opened the box goes on now and returns before the
      // loop dispatches anything else: it must leave everything as it is.
      staleResume_ = true;
      atStaleClose_ = snapshot();
    }
  };
  rig_.loop.onDispatched = [this] { handlerReturned(); };
}

// The flag is cleared before comparing, so one stale close is judged at most once and a call with
// nothing pending does nothing; that is why finish() may call this again.
void PromiseCheck::handlerReturned() {
  if (!staleResume_) return;
  staleResume_ = false;
  const Snapshot now = snapshot();
  if (!std::equal(std::begin(now.timers), std::end(now.timers), std::begin(atStaleClose_.timers)) ||
      now.sets != atStaleClose_.sets || now.writeAddress != atStaleClose_.writeAddress ||
      now.logLines != atStaleClose_.logLines) {
    broke("a handler back from an old box acted after a newer update or the poll took over" +
          at(rig_));
  }
}

PromiseCheck::~PromiseCheck() {
  rig_.instrument->onBreach = nullptr;
  rig_.view.onText = nullptr;
  rig_.view.onLog = nullptr;
  rig_.loop.onBoxOpened = nullptr;
  rig_.loop.onBoxClosed = nullptr;
  rig_.loop.onDispatched = nullptr;
}

PromiseCheck::Snapshot PromiseCheck::snapshot() const {
  Snapshot s{};
  for (int i = 0; i < 3; ++i) s.timers[i] = rig_.tool.timer(i + 1).running();
  s.sets = rig_.instrument->setCount();
  s.writeAddress = rig_.tool.writeAddress();
  s.logLines = rig_.view.state().log.size();
  return s;
}

void PromiseCheck::broke(std::string what) {
  // The first few tell the story; a run that breaks on every tick need not
  // print them all.
  if (broken_.size() < 8) broken_.push_back(std::move(what));
}

// Walks the instrument's record. An update begins with the protection read
// (command 19, which nothing else sends). A transfer answers the last SET.
void PromiseCheck::checkRecord() {
  bool eraseConfirmed = false;
  bool marked = false;
  std::uint32_t lastBlock = 0;  // 0: none yet in this update
  const Transfer* request = nullptr;
  for (const Transfer& t : rig_.instrument->transfers()) {
    const std::string when = " at " + Trace::time(t.time) + " ms";
    if (t.set) {
      // A failed SET still becomes the current request, so replies read after it are not credited
      // to the SET before.
      request = &t;
      if (!t.ok) continue;
      const std::uint8_t code = t.bytes[kCode];
      if (code == cmdReadProtection) {
        eraseConfirmed = false;
        marked = false;
        lastBlock = 0;
      } else if (code == cmdWriteBlock) {
        const std::uint32_t address =
            static_cast<std::uint32_t>(t.bytes[1]) << 16 | t.bytes[2] << 8 | t.bytes[3];
        if (!eraseConfirmed || !marked) {
          broke(std::string("block written ") +
                (eraseConfirmed ? "before the not-valid mark was acknowledged"
                                : "without a confirmed erase") +
                when);
        }
        // A repeat of the last block is allowed as well as the next: after 0x6010, both 0x6010 and
        // 0x6020 pass, 0x6030 does not.
        const bool inOrder = lastBlock == 0 ? address == kImageStart
                                            : address == lastBlock || address == lastBlock + 16;
        if (!inOrder) broke("block out of order" + when);
        lastBlock = address;
      }
      continue;
    }
    // A GET the tool received, answering a SET the instrument acted on.
    if (!t.ok || request == nullptr || !request->ok) continue;
    const std::uint8_t code = request->bytes[kCode];
    const std::uint8_t status = t.bytes[kCode];
    // 0, 1 and the command's own code are final; for command 68 a status of 5 means busy, 68 means
    // done.
    if (status >= 2 && status != code) continue;  // not done yet
    if (code == cmdEraseApp && t.bytes[1] == kEraseConfirmed && t.bytes[2] == kEraseConfirmed) {
      eraseConfirmed = true;
    }
    const bool notValidMark = code == cmdWriteCell && request->bytes[1] == kCellSpace &&
                              (request->bytes[2] << 8 | request->bytes[3]) == ValidFlagCell &&
                              request->bytes[5] == kValidFlagUpdating;
    // The mark counts only after the confirmed erase and when the reply echoes all sixteen data
    // bytes, 5 to 20; a final status alone is not enough.
    if (notValidMark && eraseConfirmed &&
        std::equal(t.bytes.begin() + 5, t.bytes.begin() + 21, request->bytes.begin() + 5)) {
      marked = true;
    }
  }
}

std::vector<std::string> PromiseCheck::finish() {
  handlerReturned();
  checkRecord();
  return broken_;
}

}  // namespace hidflash::sim
