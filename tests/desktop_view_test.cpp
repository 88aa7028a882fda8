// The sleep inhibitor and the taskbar progress around whole updates, in
// virtual time: the tool runs against the simulated instrument and its window
// is wrapped in a DesktopView with recording back ends.
#include <gtest/gtest.h>

#include <memory>

#include "protocol/commands.h"
#include "tests/desktop_rig.h"
#include "update/firmware_image.h"

namespace hidflash {
namespace {

using sim::Fault;
using sim::FaultKind;
using sim::Micros;
using std::chrono::milliseconds;
using State = TaskbarProgress::State;

struct RecordingInhibitor final : SleepInhibitor {
  void acquire() override {
    EXPECT_FALSE(held) << "taken twice";
    held = true;
    ++acquired;
  }
  void release() override {
    EXPECT_TRUE(held) << "released while not held";
    held = false;
    ++released;
  }
  bool held = false;
  int acquired = 0;
  int released = 0;
};

struct Shown {
  State state;
  int position;
  int maximum;
  Micros at;
};

struct RecordingTaskbar final : TaskbarProgress {
  void show(State state, int position, int maximum) override {
    shown.push_back({state, position, maximum, loop->now()});
  }
  std::vector<Shown> shown;
  const sim::VirtualLoop* loop = nullptr;
};

using testing::DesktopRig;

// The rig with back ends that record what they are told.
struct RecordedRig {
  RecordedRig() { taskbar.loop = &rig.loop; }
  RecordingInhibitor inhibitor;
  RecordingTaskbar taskbar;
  DesktopRig rig{&inhibitor, &taskbar};
};

TEST(Desktop, InhibitorHeldFromTheUpdateStartToTheEndAndTaskbarFollowsAtAFewUpdatesASecond) {
  RecordedRig r;
  DesktopRig& rig = r.rig;
  rig.start();
  rig.loop.runFor(Micros(1'500'000));
  EXPECT_EQ(r.inhibitor.acquired, 0) << "the poll alone takes nothing";
  EXPECT_TRUE(r.taskbar.shown.empty());

  ASSERT_TRUE(rig.pressB1());
  // Taken by the press itself, before the first block.
  EXPECT_TRUE(r.inhibitor.held);
  EXPECT_EQ(rig.instrument->blocksWritten(), 0U);
  ASSERT_FALSE(r.taskbar.shown.empty());
  EXPECT_EQ(r.taskbar.shown.front().state, State::Normal);
  EXPECT_EQ(r.taskbar.shown.front().position, 0);
  const Micros pressed = rig.loop.now();
  auto midway = rig.lookAt(Micros(3'000'000), [&] {
    EXPECT_GT(rig.instrument->blocksWritten(), 100U);
    EXPECT_TRUE(r.inhibitor.held);
    EXPECT_EQ(r.inhibitor.acquired, 1);
  });
  ASSERT_TRUE(rig.runToEnd());
  EXPECT_TRUE(*midway);
  EXPECT_TRUE(rig.instrument->areaMatchesImage());
  EXPECT_FALSE(r.inhibitor.held);
  EXPECT_EQ(r.inhibitor.acquired, 1);
  EXPECT_EQ(r.inhibitor.released, 1);

  const auto& shown = r.taskbar.shown;
  EXPECT_EQ(shown.back().state, State::None);
  const Micros took = rig.loop.now() - pressed;
  // At most one progress step per quarter second, and enough of them that the
  // bar moves through the update.
  const auto steps = static_cast<long long>(shown.size()) - 2;
  EXPECT_LE(steps, took / milliseconds(250) + 1);
  EXPECT_GE(steps, took / milliseconds(250) / 2);
  for (std::size_t i = 1; i + 1 < shown.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shown[i].state, State::Normal);
    EXPECT_EQ(shown[i].maximum, static_cast<int>(kImageSize));
    EXPECT_GE(shown[i].position, shown[i - 1].position);
    EXPECT_GE(shown[i].at - shown[i - 1].at, milliseconds(250));
  }
  EXPECT_GT(shown[shown.size() - 2].position, static_cast<int>(kImageSize) * 9 / 10);

  // Polling after the update keeps nothing and shows nothing.
  const std::size_t after = shown.size();
  rig.loop.runFor(Micros(3'000'000));
  EXPECT_EQ(shown.size(), after);
  EXPECT_EQ(r.inhibitor.acquired, 1);
}

// Every way an update stops short: the inhibitor is released at once, and the
// taskbar shows the error state where the update stopped (a closing window
// shows nothing).
TEST(Desktop, EveryStopReleasesTheInhibitorAndShowsTheErrorState) {
  struct Case {
    const char* name;
    std::function<void(DesktopRig&)> arrange;  // before the start
    std::function<void(DesktopRig&)> stop;     // 2 s into the update
    bool startsProgramming;
    State shows = State::Error;
  };
  const Case cases[] = {
      {"checksum mismatch",
       [](DesktopRig& rig) {
         rig.instrument->addFault(Fault{FaultKind::WrongChecksum, cmdWriteBlock, 100, 1, 0});
       },
       nullptr, true},
      {"unplugged", nullptr, [](DesktopRig& rig) { rig.hid.unplug(rig.instrument); }, true},
      {"window closed", nullptr, [](DesktopRig& rig) { rig.tool.FormClose(); }, true, State::None},
      {"instrument forgotten (input report)", nullptr,
       [](DesktopRig& rig) { rig.hid.inputReport(rig.instrument); }, true},
      {"erase not confirmed", [](DesktopRig& rig) { rig.instrument->config().eraseWorks = false; },
       nullptr, false},
      {"protection bits not set", [](DesktopRig& rig) { rig.instrument->config().protection = 0; },
       nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedRig r;
    DesktopRig& rig = r.rig;
    // The checksum box stays open a while; the look below comes while it is.
    rig.loop.setBoxPolicy(
        [](std::string_view) { return std::optional<Micros>(Micros(10'000'000)); });
    if (c.arrange) c.arrange(rig);
    rig.start();
    ASSERT_TRUE(rig.pressB1());
    if (c.stop) {
      rig.loop.runFor(Micros(2'000'000));
      ASSERT_TRUE(r.inhibitor.held);
      c.stop(rig);
    }
    auto looked = rig.lookAt(Micros(4'000'000), [&] {
      EXPECT_FALSE(r.inhibitor.held);
      EXPECT_EQ(r.inhibitor.released, 1);
      ASSERT_FALSE(r.taskbar.shown.empty());
      const Shown& last = r.taskbar.shown.back();
      EXPECT_EQ(last.state, c.shows);
      if (c.shows == State::None) return;
      if (c.startsProgramming) {
        EXPECT_GT(last.position, 0);
        EXPECT_EQ(last.position, static_cast<int>(rig.instrument->blocksWritten() * kBlockSize));
      } else {
        EXPECT_EQ(last.position, 0);
      }
    });
    rig.loop.runFor(Micros(6'000'000));
    EXPECT_TRUE(*looked);
    EXPECT_EQ(r.inhibitor.acquired, 1);
    EXPECT_LT(rig.instrument->blocksWritten(), kBlockCount);
  }
}

// A write-error box keeps the update waiting on the operator: the inhibitor
// stays held while it is open, whether the update then goes on (a block's
// box) or stops (the not-valid mark's box, which no block may pass).
TEST(Desktop, InhibitorHeldWhileABoxIsOpen) {
  struct Case {
    const char* name;
    Fault fault;
    bool completes;
  };
  const Case cases[] = {
      {"block write box", {FaultKind::WrongEcho, cmdWriteBlock, 100, 4, 0}, true},
      {"not-valid mark box", {FaultKind::WrongEcho, cmdWriteCell, 1, 4, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedRig r;
    DesktopRig& rig = r.rig;
    rig.keepBoxesOpen(Micros(10'000'000));
    // Every command answers status 0, so the exchange checks the echo.
    rig.instrument->config().setAllStatus(sim::Status::Zero);
    rig.instrument->addFault(c.fault);
    rig.start();
    auto inBox = rig.lookAt(Micros(3'500'000), [&] {
      EXPECT_EQ(rig.loop.boxesOpen(), 1);
      EXPECT_TRUE(r.inhibitor.held);
      EXPECT_EQ(r.taskbar.shown.back().state, State::Normal);
    });
    ASSERT_TRUE(rig.pressB1());
    ASSERT_TRUE(rig.runToEnd());
    EXPECT_TRUE(*inBox);
    EXPECT_EQ(rig.loop.boxTexts(), std::vector<std::string>{"Ошибка записи"});
    // (A block whose echo came back wrong is written again.)
    if (c.completes) {
      EXPECT_TRUE(rig.instrument->areaMatchesImage());
    } else {
      EXPECT_EQ(rig.instrument->blocksWritten(), 0U);
    }
    EXPECT_FALSE(r.inhibitor.held);
    EXPECT_EQ(r.inhibitor.acquired, 1);
    EXPECT_EQ(r.taskbar.shown.back().state, c.completes ? State::None : State::Error);
  }
}

// After a stop the next update starts afresh: taken again, progress from 0.
TEST(Desktop, UpdateAfterAStopTakesTheInhibitorAgain) {
  RecordedRig r;
  DesktopRig& rig = r.rig;
  rig.loop.setBoxPolicy([](std::string_view) { return std::optional<Micros>(Micros(1'000'000)); });
  rig.instrument->addFault(Fault{FaultKind::WrongChecksum, cmdWriteBlock, 50, 1, 0});
  rig.start();
  ASSERT_TRUE(rig.pressB1());
  ASSERT_TRUE(rig.runToEnd());
  EXPECT_EQ(r.taskbar.shown.back().state, State::Error);
  ASSERT_TRUE(rig.pressB1());
  EXPECT_TRUE(r.inhibitor.held);
  EXPECT_EQ(r.taskbar.shown.back().state, State::Normal);
  EXPECT_EQ(r.taskbar.shown.back().position, 0);
  ASSERT_TRUE(rig.runToEnd());
  EXPECT_TRUE(rig.instrument->areaMatchesImage());
  EXPECT_EQ(r.inhibitor.acquired, 2);
  EXPECT_EQ(r.inhibitor.released, 2);
  EXPECT_EQ(r.taskbar.shown.back().state, State::None);
}

}  // namespace
}  // namespace hidflash
