#include "sim/virtual_loop.h"

#include <algorithm>
#include <optional>

namespace hidflash::sim {

class VirtualTimer final : public Timer {
 public:
  VirtualTimer(VirtualLoop& loop, int id, Micros interval, std::function<void()> onTick)
      : Timer(std::move(onTick)), loop_(loop), id_(id), interval_(interval) {
    loop_.timers_.push_back(this);
  }
  ~VirtualTimer() override { std::erase(loop_.timers_, this); }

  [[nodiscard]] bool armed() const { return armed_; }
  [[nodiscard]] Micros due() const { return due_; }
  [[nodiscard]] std::uint64_t seq() const { return seq_; }

  void fire() {
    // The next tick keeps the rhythm; ticks missed while the loop was busy
    // are not queued up (at most one is pending).
    const Micros p = period();
    due_ += p;
    if (due_ <= loop_.now_) due_ += ((loop_.now_ - due_) / p + 1) * p;
    seq_ = loop_.nextSeq();
    tick();
  }

 protected:
  void arm() override {
    armed_ = true;
    due_ = loop_.now_ + period();
    seq_ = loop_.nextSeq();
    if (loop_.trace_.active()) loop_.trace_.add("TIMER" + std::to_string(id_), "start");
  }
  void disarm() override {
    armed_ = false;
    if (loop_.trace_.active()) loop_.trace_.add("TIMER" + std::to_string(id_), "stop");
  }

 private:
  [[nodiscard]] Micros period() const { return std::max(interval_, loop_.minTimerPeriod_); }

  VirtualLoop& loop_;
  int id_;
  Micros interval_;
  bool armed_ = false;
  Micros due_{0};
  std::uint64_t seq_ = 0;
};

VirtualLoop::VirtualLoop()
    : trace_([this] { return now_; }),
      boxPolicy_([](std::string_view) { return std::optional<Micros>(Micros(1'000'000)); }) {}

VirtualLoop::~VirtualLoop() = default;

void VirtualLoop::post(Micros at, std::function<void()> fn) {
  events_.push(Event{std::max(at, now_), nextSeq(), std::move(fn)});
}

bool VirtualLoop::dispatchOne(Micros end) {
  VirtualTimer* timer = nullptr;
  for (VirtualTimer* t : timers_) {
    if (!t->armed() || t->due() > end) continue;
    if (timer == nullptr || t->due() < timer->due() ||
        (t->due() == timer->due() && t->seq() < timer->seq())) {
      timer = t;
    }
  }
  const bool eventDue = !events_.empty() && events_.top().at <= end;
  if (timer == nullptr && !eventDue) return false;

  const bool takeEvent =
      eventDue && (timer == nullptr || events_.top().at < timer->due() ||
                   (events_.top().at == timer->due() && events_.top().seq < timer->seq()));
  if (takeEvent) {
    Event event = events_.top();
    events_.pop();
    now_ = std::max(now_, event.at);
    event.fn();
  } else {
    now_ = std::max(now_, timer->due());
    timer->fire();
  }
  if (onDispatched) onDispatched();
  return true;
}

void VirtualLoop::runUntil(Micros end) {
  runUntil([] { return false; }, end);
}

bool VirtualLoop::dispatchUntil(const std::function<bool()>& done) {
  ++depth_;
  bool reached = false;
  while (dispatchOne(deadline_)) {
    if (done()) {
      reached = true;
      break;
    }
  }
  --depth_;
  return reached;
}

bool VirtualLoop::runUntil(const std::function<bool()>& done, Micros end) {
  if (done()) return true;
  deadline_ = end;
  const bool reached = dispatchUntil(done);
  if (!reached) now_ = std::max(now_, end);
  return reached;
}

bool VirtualLoop::runNested(const std::function<bool()>& done) {
  if (done()) return true;
  const bool reached = dispatchUntil(done);
  if (!reached) now_ = std::max(now_, deadline_);
  return reached;
}

std::unique_ptr<Timer> VirtualLoop::createTimer(int id, std::chrono::milliseconds interval,
                                                std::function<void()> onTick) {
  return std::make_unique<VirtualTimer>(*this, id, Micros(interval), std::move(onTick));
}

void VirtualLoop::sleep(std::chrono::milliseconds duration) { now_ += Micros(duration); }

void VirtualLoop::messageBox(std::string_view text) {
  ++boxesShown_;
  ++boxesOpen_;
  boxTexts_.emplace_back(text);
  trace_.add("BOX", text);
  if (onBoxOpened) onBoxOpened();
  const std::optional<Micros> open = boxPolicy_(text);
  // Outside a run (a handler called directly by a test) the box is closed as
  // the policy says, or at once.
  if (depth_ == 0) deadline_ = open ? now_ + *open : now_;
  // The nested loop ends when the operator closes the box or the run ends.
  const Micros end = open ? now_ + *open : deadline_;
  ++depth_;
  while (dispatchOne(std::min(end, deadline_))) {
  }
  --depth_;
  // A box still open when the run ends is closed then: the C++ stack of the
  // handler that opened it has to unwind before the run can return.
  now_ = std::max(now_, std::min(end, deadline_));
  trace_.add("BOXCLOSED", "");
  --boxesOpen_;
  if (onBoxClosed) onBoxClosed();
}

void VirtualLoop::terminateCompanion() { ++companionKills_; }

}  // namespace hidflash::sim
