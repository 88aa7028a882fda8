// A virtual event loop with a virtual clock: the host services of the tool for
// tests, the scenario runner and the benchmarks. Nothing here waits in real
// time; a run of minutes takes milliseconds and is the same every time.
//
//  * Events are callbacks posted for a virtual time; runUntil() dispatches
//    them, and the ticks of running timers, in time order (ties in the order
//    they were posted or armed), each to completion before the next.
//  * Timers follow the tool's timer rules (see platform/services.h); an
//    interval below minTimerPeriod() is raised to it. A periodic timer whose
//    tick came late ticks once as soon as the loop is free, then keeps its
//    rhythm.
//  * sleep() advances the clock and dispatches nothing.
//  * messageBox() runs a nested loop until the operator closes the box: the
//    box policy says after how long (never: the box stays open until the run's
//    end time). Events and ticks are dispatched meanwhile. A box still open
//    when runUntil() reaches its end is closed then, so that the handler that
//    opened it can finish; to look at the tool while a box is open, post a
//    check for a time inside the nested loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "platform/services.h"
#include "sim/trace.h"

namespace hidflash::sim {

class VirtualTimer;

class VirtualLoop : public Services {
 public:
  VirtualLoop();
  ~VirtualLoop() override;

  [[nodiscard]] Micros now() const { return now_; }
  Trace& trace() { return trace_; }

  // Posts `fn` to run at `at` (or now, if `at` has passed).
  void post(Micros at, std::function<void()> fn);
  void postNow(std::function<void()> fn) { post(now_, std::move(fn)); }

  // Dispatches events and ticks due up to and including `end`, then sets the
  // clock to `end` (unless a handler already moved it further).
  void runUntil(Micros end);
  void runFor(Micros duration) { runUntil(now_ + duration); }
  // Runs until `done()` holds after an event, or `end` is reached. Returns
  // whether `done()` held.
  bool runUntil(const std::function<bool()>& done, Micros end);
  // A nested loop of the host's own, inside a handler (a box that closes
  // when something else says so): dispatches until `done()` holds after an
  // event, bounded by the end of the run it is nested in. Returns whether
  // `done()` held.
  bool runNested(const std::function<bool()>& done);

  // Advances the clock without dispatching (a transfer's latency, a wait).
  void advance(Micros duration) { now_ += duration; }

  void setMinTimerPeriod(Micros period) { minTimerPeriod_ = period; }
  [[nodiscard]] Micros minTimerPeriod() const { return minTimerPeriod_; }

  // How long the operator leaves a box with `text` open; nullopt: until the
  // run ends. The default closes every box after one second.
  [[nodiscard]] int boxesOpen() const { return boxesOpen_; }
  using BoxPolicy = std::function<std::optional<Micros>(std::string_view text)>;
  void setBoxPolicy(BoxPolicy policy) { boxPolicy_ = std::move(policy); }
  [[nodiscard]] int boxesShown() const { return boxesShown_; }
  [[nodiscard]] const std::vector<std::string>& boxTexts() const { return boxTexts_; }

  // Hooks for checks: `onDispatched` runs after each event or tick handled
  // (at any depth); `onBoxOpened` when a box opens, before its nested loop;
  // `onBoxClosed` when the operator closes it, before the handler that opened
  // it goes on.
  std::function<void()> onDispatched;
  std::function<void()> onBoxOpened;
  std::function<void()> onBoxClosed;

  // Services.
  std::unique_ptr<Timer> createTimer(int id, std::chrono::milliseconds interval,
                                     std::function<void()> onTick) override;
  void sleep(std::chrono::milliseconds duration) override;
  void messageBox(std::string_view text) override;
  void terminateCompanion() override;
  [[nodiscard]] int companionKills() const { return companionKills_; }

 private:
  friend class VirtualTimer;
  struct Event {
    Micros at;
    std::uint64_t seq;
    std::function<void()> fn;
  };
  struct Later {
    bool operator()(const Event& a, const Event& b) const {
      return a.at != b.at ? a.at > b.at : a.seq > b.seq;
    }
  };
  // Dispatches the earliest due event or tick at or before `end`; false when
  // nothing was due.
  bool dispatchOne(Micros end);
  // Dispatches one event after another, up to the current deadline, until
  // `done`; whether it was reached.
  bool dispatchUntil(const std::function<bool()>& done);
  std::uint64_t nextSeq() { return seq_++; }

  Micros now_{0};
  Micros minTimerPeriod_{1000};
  Micros deadline_{0};  // end of the outermost run
  std::uint64_t seq_ = 0;
  std::priority_queue<Event, std::vector<Event>, Later> events_;
  std::vector<VirtualTimer*> timers_;
  Trace trace_;
  BoxPolicy boxPolicy_;
  int boxesShown_ = 0;
  int boxesOpen_ = 0;
  int depth_ = 0;
  int companionKills_ = 0;
  std::vector<std::string> boxTexts_;
};

}  // namespace hidflash::sim
