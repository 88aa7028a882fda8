// A device that answers nonsense: wrong report lengths, replies of any
// length, random bytes, a status that never says done. The tool must not
// crash or overrun, must not claim success, and must not set the valid flag
// over a wrong area.
#include <gtest/gtest.h>

#include "protocol/commands.h"
#include "sim/rig.h"

namespace hidflash {
namespace {

using sim::Fault;
using sim::FaultKind;
using sim::Micros;
using sim::Rig;
using sim::RigOptions;
using std::chrono::milliseconds;

// Starts the tool, presses B1 once it is enabled, and lets two minutes pass.
void runHostile(Rig& rig) {
  rig.start();
  rig.runPressingB1Once(milliseconds(120'000));
}

bool claimsSuccess(const Rig& rig) {
  const auto& log = rig.window().log;
  return std::find(log.begin(), log.end(), "Прошивка успешно") != log.end();
}

TEST(HostileDevice, ReplyOfEveryLength) {
  for (std::size_t length = 0; length <= 300; length += (length < 40 ? 1 : 37)) {
    SCOPED_TRACE(length);
    RigOptions o;
    o.keepTrace = false;
    o.instrument.replyLength = length;
    Rig rig(o);
    rig.instrument->setRecording(false);
    runHostile(rig);
    const bool whole = length >= 25;
    EXPECT_EQ(claimsSuccess(rig), whole);
    EXPECT_EQ(rig.instrument->areaMatchesImage(), whole);
    EXPECT_EQ(rig.instrument->invariantBreaches(), 0);
    if (!whole) {
      EXPECT_EQ(rig.window().log.back(), "Ошибка протокола 71");
      EXPECT_EQ(rig.instrument->erases(), 0U);
    }
  }
}

TEST(HostileDevice, ReportedLengthOtherThanTheInstrumentsIsNeverUsed) {
  for (std::size_t length : {0U, 1U, 24U, 26U, 65535U}) {
    SCOPED_TRACE(length);
    RigOptions o;
    o.instrument.featureLength = length;
    Rig rig(o);
    runHostile(rig);
    EXPECT_TRUE(rig.instrument->transfers().empty());
    EXPECT_FALSE(rig.window().b1Enabled);
    EXPECT_FALSE(claimsSuccess(rig));
    EXPECT_EQ(rig.window().label1, "");  // the poll ends at its first read
  }
}

struct NoiseCase {
  const char* name;
  FaultKind kind;
  std::uint8_t command;  // 0: every command
};

TEST(HostileDevice, RandomBytesAndEndlessBusyStatus) {
  const NoiseCase cases[] = {
      {"garbage everywhere", FaultKind::Garbage, 0},
      {"garbage block replies", FaultKind::Garbage, cmdWriteBlock},
      {"busy forever", FaultKind::Busy, 0},
      {"block busy forever", FaultKind::Busy, cmdWriteBlock},
  };
  for (const NoiseCase& c : cases) {
    SCOPED_TRACE(c.name);
    RigOptions o;
    o.keepTrace = false;
    Rig rig(o);
    rig.instrument->setRecording(false);
    rig.instrument->addFault(Fault{c.kind, c.command, 1, 0, 9});
    rig.loop.setBoxPolicy([](std::string_view) { return std::optional<Micros>(Micros(0)); });
    runHostile(rig);
    EXPECT_FALSE(claimsSuccess(rig) && !rig.instrument->areaMatchesImage());
    EXPECT_EQ(rig.instrument->invariantBreaches(), 0);
  }
}

}  // namespace
}  // namespace hidflash
