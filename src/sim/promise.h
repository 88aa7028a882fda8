// The update's promise to the operator, checked on a rig while it runs and
// against the simulated instrument's own record of every transfer:
//  * no block is written unless, in the same update (since its protection
//    read), the instrument confirmed the erase and then acknowledged the
//    not-valid mark; blocks go out in order, each at the address of the one
//    before or the next one;
//  * the valid flag is never written as 1 over an area that differs from the
//    image, and never read as 1 over one unless the tool knows it still owes
//    that instrument the not-valid mark (a link that takes no write);
//  * the status line never shows the firmware as current, and the log never
//    says "Прошивка успешно", while the area differs from the image;
//  * a handler that goes on after its message box, when a newer update or
//    the poll took over meanwhile, changes no timer and sends nothing.
//
//   Rig rig(options);
//   PromiseCheck check(rig);        // before rig.start(); keeps the record on
//   ...run...
//   for (const std::string& broken : check.finish()) ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/rig.h"

namespace hidflash::sim {

class PromiseCheck {
 public:
  explicit PromiseCheck(Rig& rig);
  PromiseCheck(const PromiseCheck&) = delete;
  PromiseCheck& operator=(const PromiseCheck&) = delete;
  ~PromiseCheck();

  // Call after a handler that the driver called itself (not through the
  // loop) returns, such as a press of B1 between events: a handler back from
  // an old box is checked when the handler that opened the box returns.
  void handlerReturned();

  // Every promise broken during the run, one line each, first ones first
  // (empty: all kept). Looks at the instrument's record as it stands.
  [[nodiscard]] std::vector<std::string> finish();

  // Reads of the valid flag as 1 over a wrong area while the tool knew it
  // still owed that instrument the mark (kept promises, counted apart from
  // the instrument's breaches).
  [[nodiscard]] int excusedReads() const { return excusedReads_; }

 private:
  struct Snapshot {
    bool timers[3];
    std::uint64_t sets;
    std::uint32_t writeAddress;
    std::size_t logLines;
  };
  [[nodiscard]] Snapshot snapshot() const;
  void broke(std::string what);
  void checkRecord();

  Rig& rig_;
  std::vector<std::string> broken_;
  std::vector<std::uint64_t> boxGenerations_;
  int excusedReads_ = 0;
  bool staleResume_ = false;
  Snapshot atStaleClose_{};
};

}  // namespace hidflash::sim
