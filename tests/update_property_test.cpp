// The update's promise under random combinations of faults, in virtual time.
//
// Each case is drawn from a fixed seed: one to three faults of the simulated
// instrument (every kind it offers) on the protection read, the erase, the
// cell writes or the block writes; a block fault goes to the first, second,
// a middle or the last block, to any block, or to a block whose checksum
// equals the block before's (where a stale answer would pass for its own);
// one of the three reply styles; an instrument that fails to erase or not;
// boxes closed after 0.1 s, 3 s or left open to the end of the run; and
// sometimes a timeline: an unplug, a replug and a second press of the update
// button while a box is open, or an unplug and a replug within one poll
// period with a press in between. The controller hands out a new device
// object at every plug, as the real ones do. The promise (see
// sim/promise.h) is checked against the instrument's own record. A failing
// case is printed as the hidflash-scenario command line that replays it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "image_blocks.h"
#include "protocol/commands.h"
#include "sim/promise.h"
#include "sim/rig.h"
#include "update/firmware_image.h"

namespace hidflash {
namespace {

using sim::Fault;
using sim::FaultKind;
using sim::Micros;

enum class Style { Default, Zero, Echo };
enum class Timeline { None, BoxThenReplugAndPress, UnplugDuringUpdate, SecondPress, QuickReplug };

struct FaultName {
  FaultKind kind;
  const char* name;
};
// The instrument's faults, as the scenario runner names them.
constexpr FaultName kFaults[] = {
    {FaultKind::FailSet, "fail-set"},
    {FaultKind::FailGet, "fail-get"},
    {FaultKind::Busy, "busy"},
    {FaultKind::WrongEcho, "wrong-echo"},
    {FaultKind::WrongChecksum, "wrong-checksum"},
    {FaultKind::Garbage, "garbage"},
    {FaultKind::Unplug, "unplug"},
    {FaultKind::InputReport, "input-report"},
};

struct Case {
  Style style = Style::Default;
  bool noErase = false;
  std::optional<long long> boxCloseMs;  // nullopt: left open until the run ends
  std::vector<Fault> faults;
  Timeline timeline = Timeline::None;
  // Filled in as the run goes (the first timeline waits for a box), in
  // milliseconds; the half millisecond keeps them apart from every tick.
  std::vector<double> unplugs, plugs, presses;
  long long durationMs = 0;
};

const char* faultName(FaultKind kind) {
  for (const FaultName& f : kFaults) {
    if (f.kind == kind) return f.name;
  }
  return "?";
}

std::string commandLine(const Case& c) {
  std::ostringstream out;
  out << "hidflash-scenario";
  if (c.style == Style::Zero) out << " --style zero";
  if (c.style == Style::Echo) out << " --style echo";
  if (c.noErase) out << " --no-erase";
  out << " --box-close ";
  if (c.boxCloseMs) {
    out << *c.boxCloseMs;
  } else {
    out << "never";
  }
  for (const Fault& f : c.faults) {
    out << " --fault " << faultName(f.kind) << ':' << int{f.command} << ':' << f.at << ':'
        << f.count << ':' << f.value;
  }
  for (double t : c.unplugs) out << " --unplug-at " << t;
  for (double t : c.plugs) out << " --plug-at " << t;
  out << " --press-b1 auto";
  for (double t : c.presses) out << " --press-b1 " << t;
  out << " --duration " << c.durationMs << " --expect any";
  return out.str();
}

// Draws the next case from `rng`. Plain modulo on the
// engine's output keeps the cases the same with every standard library.
Case drawCase(std::mt19937_64& rng) {
  auto pick = [&rng](std::uint64_t n) { return rng() % n; };
  Case c;
  c.style = static_cast<Style>(pick(3));
  c.noErase = pick(6) == 0;
  static constexpr std::optional<long long> kBoxes[] = {100, 3000, std::nullopt};
  c.boxCloseMs = kBoxes[pick(3)];
  static constexpr std::uint8_t kCommands[] = {cmdReadProtection, cmdEraseApp, cmdWriteCell,
                                               cmdWriteBlock};
  static constexpr std::uint64_t kBlockAt[] = {1, 2, kBlockCount / 2, kBlockCount};
  static const std::vector<std::uint64_t> kAlike = test::blocksLikeTheOneBefore();
  static constexpr std::uint64_t kCounts[] = {1, 1, 2, 3, 4, 0};
  const std::uint64_t faults = 1 + pick(3);
  for (std::uint64_t i = 0; i < faults; ++i) {
    Fault f;
    f.kind = kFaults[pick(std::size(kFaults))].kind;
    f.command = kCommands[pick(std::size(kCommands))];
    f.count = kCounts[pick(std::size(kCounts))];
    if (f.command == cmdWriteBlock) {
      const std::uint64_t where = pick(3);
      if (where == 0) {
        f.at = kBlockAt[pick(4)];
      } else if (where == 1 || kAlike.empty()) {
        f.at = 1 + pick(kBlockCount);
      } else {
        // A block like the one before, whose exchange gives up: its two
        // sends fail, or it gets no reply, or only busy ones.
        f.at = kAlike[pick(kAlike.size())];
        static constexpr std::pair<FaultKind, std::uint64_t> kGiveUp[] = {
            {FaultKind::FailSet, 2}, {FaultKind::FailGet, 3}, {FaultKind::Busy, 3}};
        std::tie(f.kind, f.count) = kGiveUp[pick(3)];
      }
    } else {
      // The second cell write is the valid mark, or the poll's new not-valid
      // mark; the third comes after one of those.
      f.at = f.command == cmdWriteCell ? 1 + pick(3) : 1 + pick(2);
    }
    if (f.kind == FaultKind::Busy && pick(2) == 0) f.value = 7;
    c.faults.push_back(f);
  }
  c.timeline = static_cast<Timeline>(pick(5));
  if (c.timeline == Timeline::BoxThenReplugAndPress) {
    // The first fault opens a box: a block checksum that differs, or, from
    // an instrument that answers status 0, an echo that keeps differing.
    Fault& f = c.faults.front();
    f = Fault{FaultKind::WrongChecksum, cmdWriteBlock, kBlockAt[pick(3)], 1, 0};
    if (c.style == Style::Zero && pick(2) == 0) {
      f.kind = FaultKind::WrongEcho;
      f.count = 4;
      if (pick(2) == 0) {
        f.command = cmdWriteCell;
        f.at = 1;
      }
    }
  }
  // Long enough for a whole update in the style, and a second one when the
  // timeline presses the button again.
  const long long update = c.style == Style::Zero ? 10'000 : 80'000;
  c.durationMs = 2'000 + update + (c.timeline == Timeline::None ? 0 : update + 5'000);
  if (c.timeline == Timeline::UnplugDuringUpdate) {
    static constexpr double kUnplugAt[] = {700.5, 2'000.5, 5'000.5, 40'000.5};
    const double unplug = kUnplugAt[pick(4)];
    c.unplugs.push_back(unplug);
    c.plugs.push_back(unplug + (pick(2) == 0 ? 100 : 1'500));
    c.presses.push_back(c.plugs.back() + 1'000);
  } else if (c.timeline == Timeline::SecondPress) {
    c.presses.push_back(static_cast<double>(500 + pick(8'000)) + 0.5);
  } else if (c.timeline == Timeline::QuickReplug) {
    // Unplugged and plugged back between two poll ticks, the button still
    // enabled from before, and pressed before the next tick: during the
    // first update, after one in either style, or twice.
    static constexpr double kZeroUnplugAt[] = {700.5, 3'000.5, 9'000.5, 15'000.5};
    static constexpr double kUnplugAt[] = {700.5, 9'000.5, 40'000.5, 78'000.5};
    const double* unplugAt = c.style == Style::Zero ? kZeroUnplugAt : kUnplugAt;
    static constexpr double kPlugAfter[] = {1, 50, 200};
    static constexpr double kPressAfter[] = {0.25, 10, 150};
    std::uint64_t replugs = 1 + pick(2);
    // Sometimes the link dies at the third cell write: after a first update
    // that went through, the not-valid mark of a second one, started by the
    // press between the replug and the next tick. The second replug brings
    // the instrument back.
    if (pick(2) == 0) {
      c.faults.front() = Fault{FaultKind::Unplug, cmdWriteCell, 3, 1, 0};
      replugs = 2;
    }
    for (std::uint64_t i = 0; i < replugs; ++i) {
      const double unplug = unplugAt[pick(4)] + static_cast<double>(i) * 1'000;
      c.unplugs.push_back(unplug);
      c.plugs.push_back(unplug + kPlugAfter[pick(3)]);
      c.presses.push_back(c.plugs.back() + kPressAfter[pick(3)]);
    }
  }
  return c;
}

struct Outcome {
  std::vector<std::string> broken;
  std::uint64_t blocks = 0;
  bool updated = false;
};

Outcome run(Case& c, std::mt19937_64& rng) {
  sim::RigOptions options;
  options.keepTrace = false;
  if (c.style == Style::Zero) options.instrument.setAllStatus(sim::Status::Zero);
  if (c.style == Style::Echo) options.instrument.setAllStatus(sim::Status::Echo);
  options.instrument.eraseWorks = !c.noErase;
  sim::Rig rig(std::move(options));
  sim::PromiseCheck check(rig);
  const std::optional<long long> box = c.boxCloseMs;
  rig.loop.setBoxPolicy([box](std::string_view) -> std::optional<Micros> {
    if (!box) return std::nullopt;
    return Micros(*box * 1000);
  });
  for (const Fault& f : c.faults) rig.instrument->addFault(f);

  bool pressed = false;
  auto press = [&rig, &pressed](double ms) {
    rig.loop.post(Micros(static_cast<long long>(ms * 1000)), [&rig, &pressed] {
      if (rig.window().b1Enabled) {
        pressed = true;
        rig.tool.B1Click();
      }
    });
  };
  auto at = [](double ms) { return Micros(static_cast<long long>(ms * 1000)); };
  for (double t : c.unplugs) rig.loop.post(at(t), [&rig] { rig.unplug(); });
  for (double t : c.plugs) rig.loop.post(at(t), [&rig] { rig.plug(); });
  for (double t : c.presses) press(t);

  // The first box opened: the operator leaves it, unplugs the instrument,
  // plugs it back and presses the button again while the box is still open.
  if (c.timeline == Timeline::BoxThenReplugAndPress) {
    static constexpr double kUnplugAfter[] = {50, 300, 1'000};
    static constexpr double kPlugAfter[] = {100, 700};
    static constexpr double kPressAfter[] = {600, 1'200};
    const double unplugAfter = kUnplugAfter[rng() % 3];
    const double plugAfter = kPlugAfter[rng() % 2];
    const double pressAfter = kPressAfter[rng() % 2];
    auto checks = rig.loop.onBoxOpened;
    rig.loop.onBoxOpened = [&, checks, unplugAfter, plugAfter, pressAfter] {
      checks();
      if (!c.unplugs.empty()) return;
      const double now = static_cast<double>(rig.loop.now().count() / 1000) + 0.5;
      c.unplugs.push_back(now + unplugAfter);
      c.plugs.push_back(c.unplugs.back() + plugAfter);
      c.presses.push_back(c.plugs.back() + pressAfter);
      rig.loop.post(at(c.unplugs.back()), [&rig] { rig.unplug(); });
      rig.loop.post(at(c.plugs.back()), [&rig] { rig.plug(); });
      press(c.presses.back());
    };
  }

  rig.start();
  // As the scenario runner does: between events, the operator presses the
  // button once as soon as it is enabled.
  rig.loop.runUntil(
      [&] {
        if (!pressed && rig.window().b1Enabled) {
          pressed = true;
          rig.tool.B1Click();
          check.handlerReturned();
        }
        return false;
      },
      Micros(c.durationMs * 1000));

  Outcome outcome;
  outcome.broken = check.finish();
  outcome.blocks = rig.instrument->blocksWritten();
  outcome.updated = rig.instrument->areaMatchesImage() && rig.instrument->cell(ValidFlagCell) == 1;
  return outcome;
}

TEST(UpdateProperty, PromiseHoldsOverRandomFaultCombinations) {
  constexpr std::uint64_t kSeed = 20261215;
  constexpr int kCases = 400;
  std::mt19937_64 rng(kSeed);
  int failures = 0;
  int updated = 0;
  int programmed = 0;
  for (int i = 0; i < kCases; ++i) {
    Case c = drawCase(rng);
    const Outcome outcome = run(c, rng);
    if (outcome.updated) ++updated;
    if (outcome.blocks > 0) ++programmed;
    if (outcome.broken.empty()) continue;
    ++failures;
    std::string why;
    for (const std::string& line : outcome.broken) why += "\n    " + line;
    ADD_FAILURE() << "case " << i << " (seed " << kSeed << "): promise broken:" << why
                  << "\n  replay: " << commandLine(c);
    if (failures >= 5) break;
  }
  // The cases reach both ends: some updates complete, some stop with blocks
  // already written. A draw that stopped everything at the start would prove
  // little.
  EXPECT_GT(updated, kCases / 10);
  EXPECT_GT(programmed - updated, kCases / 20);
}

}  // namespace
}  // namespace hidflash
