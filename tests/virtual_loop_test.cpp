// The virtual loop keeps the timer rules the tool relies on.
#include "sim/virtual_loop.h"

#include <gtest/gtest.h>

namespace hidflash::sim {
namespace {

using std::chrono::milliseconds;

// The timer starts at 0 with a 500 ms period, so the second start at 400 ms must leave the due
// time at 500; running on to 1100 ms takes in the tick at 1000 and no third.
TEST(VirtualLoop, StartingARunningTimerChangesNothing) {
  VirtualLoop loop;
  std::vector<long long> ticks;
  auto t = loop.createTimer(1, milliseconds(500), [&] { ticks.push_back(loop.now().count()); });
  t->start();
  loop.runUntil(Micros(400'000));
  t->start();  // must not push the tick to 900 ms
  loop.runUntil(Micros(1'100'000));
  EXPECT_EQ(ticks, (std::vector<long long>{500'000, 1'000'000}));
}

// Stopping at 25 ms discards the 5 ms already waited since the tick at 20. The restart at 33 ms
// waits a full period, giving 43; the next tick, at 53, lies past the end of the run.
TEST(VirtualLoop, StopEndsTicksAndRestartCountsAfresh) {
  VirtualLoop loop;
  std::vector<long long> ticks;
  auto t = loop.createTimer(2, milliseconds(10), [&] { ticks.push_back(loop.now().count()); });
  t->start();
  loop.runUntil(Micros(25'000));
  t->stop();
  loop.runUntil(Micros(33'000));
  t->start();
  loop.runUntil(Micros(45'000));
  EXPECT_EQ(ticks, (std::vector<long long>{10'000, 20'000, 43'000}));
}

// The 1 ms interval is raised to 15.6 ms, so ticks fall at 15.6, 31.2, 46.8, 62.4, 78 and 93.6 ms;
// a seventh would come at 109.2, after the run ends.
TEST(VirtualLoop, MinimumPeriodRaisesShortIntervals) {
  VirtualLoop loop;
  loop.setMinTimerPeriod(Micros(15'600));
  int ticks = 0;
  auto t = loop.createTimer(2, milliseconds(1), [&] { ++ticks; });
  t->start();
  loop.runUntil(Micros(100'000));
  EXPECT_EQ(ticks, 6);
}

// The ticks due at 10, 20 and 30 ms fall in the busy stretch and merge into one at 32. The next
// comes at 40, on the original grid, not at 42.
TEST(VirtualLoop, LateTickFiresOnceThenKeepsItsRhythm) {
  VirtualLoop loop;
  std::vector<long long> ticks;
  auto t = loop.createTimer(1, milliseconds(10), [&] { ticks.push_back(loop.now().count()); });
  t->start();
  loop.post(Micros(5'000), [&] { loop.sleep(milliseconds(27)); });  // busy 5..32 ms
  loop.runUntil(Micros(45'000));
  EXPECT_EQ(ticks, (std::vector<long long>{32'000, 40'000}));
}

// The policy closes the box 50 ms after it opens. Ticks at 10, 20, 30, 40 and 50 ms must run while
// messageBox is still blocking its caller; the stop after it keeps the remaining 150 ms from
// adding more.
TEST(VirtualLoop, MessageBoxRunsANestedLoopUntilClosed) {
  VirtualLoop loop;
  loop.setBoxPolicy([](std::string_view) { return std::optional<Micros>(Micros(50'000)); });
  int ticks = 0;
  auto t = loop.createTimer(2, milliseconds(10), [&] { ++ticks; });
  loop.post(Micros(0), [&] {
    t->start();
    loop.messageBox("x");
    t->stop();
  });
  loop.runUntil(Micros(200'000));
  EXPECT_EQ(ticks, 5);
  EXPECT_EQ(loop.boxesOpen(), 0);
}

}  // namespace
}  // namespace hidflash::sim
