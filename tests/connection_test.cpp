// Finding and following the instrument, and the status poll, in virtual time
// against the simulated instrument.
#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/commands.h"
#include "sim/rig.h"

namespace hidflash {
namespace {

using sim::ForeignDevice;
using sim::Rig;
using sim::RigOptions;
using std::chrono::milliseconds;

RigOptions unplugged() {
  RigOptions o;
  o.pluggedAtStart = false;
  return o;
}

std::shared_ptr<ForeignDevice> mouse() {
  return std::make_shared<ForeignDevice>(HidAttributes{0x046D, 0xC077}, "sim:mouse");
}

TEST(Startup, WindowStartsEmptyWithTheComposedCaption) {
  Rig rig(unplugged());
  rig.start();
  EXPECT_EQ(rig.window().caption, "Прошивка версии G1.16 для ЮФ16");
  EXPECT_EQ(rig.window().b1Caption, "Обновление прошивки");
  EXPECT_EQ(rig.window().l33, "Серийный номер");
  EXPECT_EQ(rig.window().l44, "Батарейка");
  EXPECT_TRUE(rig.window().log.empty());
  EXPECT_EQ(rig.window().label1, "");
  EXPECT_FALSE(rig.window().b1Enabled);
  EXPECT_EQ(rig.loop.companionKills(), 1);

  rig.runFor(milliseconds(499));
  EXPECT_EQ(rig.window().label1, "");
  rig.runFor(milliseconds(1));
  EXPECT_EQ(rig.window().label1, "Подключите устройство ");
}

// The first complete poll on the wire: commands and the parameter bytes each
// one carries over from the one before.
TEST(StatusPoll, FirstTickOnTheWire) {
  Rig rig;
  rig.start();
  rig.runUntilMs(500);
  const auto sent = rig.instrument->requests();
  ASSERT_EQ(sent.size(), 6U);
  struct Expect {
    std::uint8_t code, p1, p2, p3, p4;
  };
  const Expect expected[] = {{cmdReadCell, 10, 0, 254, 1},       {cmdReadBattery, 10, 0, 254, 1},
                             {cmdWriteNumber, 130, 0, 254, 1},   {cmdReadUid, 130, 0, 254, 1},
                             {cmdReadVersion, 255, 255, 255, 1}, {cmdReadCell, 10, 0, 252, 2}};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].Code(), expected[i].code);
    EXPECT_EQ(sent[i][0], 0);
    EXPECT_EQ(sent[i][1], expected[i].p1);
    EXPECT_EQ(sent[i][2], expected[i].p2);
    EXPECT_EQ(sent[i][3], expected[i].p3);
    EXPECT_EQ(sent[i][4], expected[i].p4);
  }
  // The unique ID is read once per connection.
  rig.runUntilMs(1000);
  const auto second = rig.instrument->requests();
  ASSERT_EQ(second.size(), 11U);
  for (std::size_t i = 6; i < 11; ++i) EXPECT_NE(second[i].Code(), cmdReadUid);
  // ... and again on the tick after Button4.
  rig.tool.Button4Click();
  rig.runUntilMs(1500);
  EXPECT_EQ(rig.instrument->commandCount(cmdReadUid), 2U);
}

// A scenario: plugged at start, a few seconds of polling; what the window
// shows and every byte sent.
TEST(StatusPoll, ScenarioWindowTextsAfterAFewSeconds) {
  Rig rig;
  rig.start();
  rig.runUntilMs(3000);
  const auto& w = rig.window();
  EXPECT_EQ(w.caption, "Прошивка версии G1.16 для клемар ЮФ-16");
  EXPECT_EQ(w.log, std::vector<std::string>{"Клемар ЮФ-16 подключен"});
  EXPECT_EQ(w.label1, "Текущая версия прошивки G1.16");
  EXPECT_EQ(w.l3, "4151мВ");  // 3800 * 1.0924
  EXPECT_EQ(w.e1, "21BA43DC65FE1032547698A9");
  EXPECT_TRUE(w.b1Enabled);
  // Six ticks: 6 + 5 * 5 commands, each one SET and one GET (status 0).
  EXPECT_EQ(rig.instrument->setCount(), 31U);
  EXPECT_EQ(rig.instrument->transfers().size(), 62U);
  for (const auto& t : rig.instrument->transfers()) EXPECT_TRUE(t.ok);
}

struct BatteryCase {
  std::uint16_t raw;
  std::uint8_t valid;
  std::string_view version;
  const char* l3;
  const char* label1;
};

// Below 3600 mV the status line asks for a charge, in place of the current
// version; a request to reload the firmware keeps its place.
TEST(StatusPoll, BatteryVoltageAndTheLowBatteryWarning) {
  const char* const kCharge = "Зарядите батарею";
  const char* const kCurrent = "Текущая версия прошивки G1.16";
  const BatteryCase cases[] = {
      {3296, 1, "G1.16", "3600мВ", kCurrent},
      {3295, 1, "G1.16", "3599мВ", kCharge},
      {0, 1, "G1.16", "0мВ", kCharge},
      {65535, 1, "G1.16", "71590мВ", kCurrent},
      {3295, 136, "G1.16", "3599мВ", "Перезагрузите прошивку G1.16"},
      {3295, 1, "G1.1x", "3599мВ", "Перезагрузите прошивку"},
  };
  for (const BatteryCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.raw << " " << int(c.valid) << " " << c.version);
    RigOptions o;
    o.instrument.batteryRaw = c.raw;
    o.instrument.validFlag = c.valid;
    o.instrument.version = std::string(c.version);
    Rig rig(o);
    rig.start();
    rig.runUntilMs(1000);  // two ticks
    EXPECT_EQ(rig.window().l3, c.l3);
    EXPECT_EQ(rig.window().label1, c.label1);
  }
}

// A battery read that gave up leaves an earlier command's answer in the
// reply (the valid flag: a few millivolts); no warning is given for it, so
// the tick ends with the version as usual.
TEST(StatusPoll, ABatteryReadThatGaveUpGivesNoWarning) {
  Rig rig;
  rig.instrument->addFault(sim::Fault{sim::FaultKind::FailSet, cmdReadBattery, 1, 2, 0});
  rig.start();
  rig.runUntilMs(600);  // the first tick
  EXPECT_NE(std::find(rig.window().log.begin(), rig.window().log.end(),
                      "Ошибка протокола " + std::to_string(cmdReadBattery)),
            rig.window().log.end());
  EXPECT_EQ(rig.window().label1, "Текущая версия прошивки G1.16");
}

struct VersionCase {
  const char* version;
  std::uint8_t valid;
  const char* label1;
  bool cellsRead;  // cells 252-253 read at the end of the tick
};

TEST(StatusPoll, VersionAndValidFlag) {
  const VersionCase cases[] = {
      {"G1.16", 1, "Текущая версия прошивки G1.16", true},
      {"G1.16", 136, "Перезагрузите прошивку G1.16", true},
      // Any flag but 1 asks for a reload.
      {"G1.16", 0, "Перезагрузите прошивку G1.16", true},
      {"G1.16", 2, "Перезагрузите прошивку G1.16", true},
      {"G1.16", 255, "Перезагрузите прошивку G1.16", true},
      // Characters 2, 4 and 5 must be digits; 1 and 3 are not looked at.
      {"G1.1x", 1, "Перезагрузите прошивку", false},
      {"G/.16", 1, "Перезагрузите прошивку", false},
      {"G1.:6", 1, "Перезагрузите прошивку", false},
      {"x0y09", 1, "Текущая версия прошивки x0y09", true},
      {"\xff"
       "2.34",
       1, "Текущая версия прошивки \u00ff2.34", true},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.version);
    RigOptions o;
    o.instrument.version = c.version;
    o.instrument.validFlag = c.valid;
    Rig rig(o);
    rig.start();
    rig.runUntilMs(500);
    EXPECT_EQ(rig.window().label1, c.label1);
    const auto sent = rig.instrument->requests();
    EXPECT_EQ(sent.back().Code() == cmdReadCell && sent.back()[3] == 252, c.cellsRead);
  }
}

TEST(StatusPoll, UniqueIdDigitsAreNibbleSwapped) {
  RigOptions o;
  o.instrument.uid = {0x12, 0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0};
  Rig rig(o);
  rig.start();
  rig.runUntilMs(500);
  EXPECT_EQ(rig.window().e1,
            "21BA"
            "000000000000000000"
            "0F");
}

TEST(StatusPoll, InstrumentWithoutUniqueIdEndsTheTickAndIsNotAskedAgain) {
  // Status 1, or the echo of the command code, which reads as 1.
  for (const sim::Status status : {sim::Status::One, sim::Status::Echo}) {
    SCOPED_TRACE(static_cast<int>(status));
    RigOptions o;
    o.instrument.replies[cmdReadUid].status = status;
    Rig rig(o);
    rig.start();
    rig.runUntilMs(1000);
    EXPECT_FALSE(rig.window().b1Enabled);
    EXPECT_EQ(rig.window().e1, "");
    EXPECT_EQ(rig.instrument->commandCount(cmdReadUid), 1U);
    EXPECT_EQ(rig.instrument->commandCount(cmdReadVersion), 1U);  // only the second tick
  }
}

TEST(StatusPoll, FailedUniqueIdReadShowsZerosAndIsNotAskedAgain) {
  Rig rig;
  rig.instrument->addFault(sim::Fault{sim::FaultKind::FailGet, cmdReadUid, 1, 3, 0});
  rig.start();
  rig.runUntilMs(500);
  EXPECT_EQ(rig.window().e1, "0000");
  EXPECT_FALSE(rig.window().b1Enabled);
  // The tick goes on to the version; the ID is not asked for on later ticks
  // of this connection, so the zeros stay and B1 stays disabled.
  EXPECT_EQ(rig.window().label1, "Текущая версия прошивки G1.16");
  rig.runUntilMs(1500);
  EXPECT_EQ(rig.instrument->commandCount(cmdReadUid), 1U);
  EXPECT_EQ(rig.window().e1, "0000");
  EXPECT_FALSE(rig.window().b1Enabled);
}

TEST(Connection, PlugAndUnplug) {
  Rig rig(unplugged());
  rig.start();
  rig.runUntilMs(700);
  EXPECT_EQ(rig.window().label1, "Подключите устройство ");
  rig.plug();
  rig.runUntilMs(1100);
  EXPECT_EQ(rig.window().log, std::vector<std::string>{"Клемар ЮФ-16 подключен"});
  EXPECT_EQ(rig.window().label1, "Текущая версия прошивки G1.16");
  EXPECT_TRUE(rig.window().b1Enabled);

  rig.unplug();
  rig.runUntilMs(1200);
  EXPECT_EQ(rig.window().log,
            (std::vector<std::string>{"Клемар ЮФ-16 подключен", "Клемар ЮФ-16 отключен"}));
  EXPECT_EQ(rig.tool.currentDevice(), nullptr);
  rig.runUntilMs(1500);
  EXPECT_EQ(rig.window().label1, "Подключите устройство ");
  EXPECT_FALSE(rig.window().b1Enabled);
  EXPECT_EQ(rig.window().e1, "21BA43DC65FE1032547698A9");  // kept until found again

  // Any device offered to the enumeration clears the unique ID, a mouse too.
  rig.hid.plug(mouse());
  rig.runUntilMs(1501);
  EXPECT_EQ(rig.window().e1, "");

  // Found again: announced again, the unique ID read afresh.
  rig.plug();
  rig.runUntilMs(2000);
  EXPECT_EQ(rig.window().log.back(), "Клемар ЮФ-16 подключен");
  EXPECT_EQ(rig.instrument->commandCount(cmdReadUid), 2U);
}

// The instrument is plugged in but the controller could not open or claim
// it: the window's log says why and what to do, beside the poll's request to
// plug it in.
TEST(Connection, UnavailableInstrumentIsToldInTheLog) {
  struct Case {
    HidUnavailable cause;
    long code;
    std::string line;
  };
  const Case cases[] = {
      {HidUnavailable::NoAccess, 13,
       "Нет доступа к устройству: установите правило udev из пакета hidflash, затем отключите "
       "и снова подключите устройство"},
      {HidUnavailable::InUse, 32,
       "Устройство занято другой копией программы или другой программой: закройте её"},
      {HidUnavailable::Failed, 5, "Не удаётся открыть устройство, ошибка 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Rig rig(unplugged());
    rig.start();
    rig.tool.HIDDeviceUnavailable("sim:instrument", c.cause, c.code);
    EXPECT_EQ(rig.window().log, std::vector<std::string>{c.line});
    rig.runFor(milliseconds(500));
    EXPECT_EQ(rig.window().label1, "Подключите устройство ");
    EXPECT_FALSE(rig.window().b1Enabled);
  }
}

TEST(Connection, UnplugBeforeAnyPollIsNotLogged) {
  Rig rig;
  rig.start();
  rig.runUntilMs(100);
  rig.unplug();
  rig.runUntilMs(200);
  EXPECT_EQ(rig.window().log, std::vector<std::string>{"Клемар ЮФ-16 подключен"});
}

TEST(Connection, StartupWithTheInstrumentAndAnotherDevice) {
  // The mouse arrives after the instrument in the start-up pass: its arrival
  // clears the announcement, so the device change announces the instrument
  // a second time.
  Rig rig;
  rig.hid.plug(mouse());
  rig.start();
  rig.runUntilMs(1);
  EXPECT_EQ(rig.window().log,
            (std::vector<std::string>{"Клемар ЮФ-16 подключен", "Клемар ЮФ-16 подключен"}));
  EXPECT_EQ(rig.tool.currentDevice(), rig.device());
  EXPECT_TRUE(rig.hid.claimed(rig.instrument));
}

TEST(Connection, TwoInstrumentsTheLastOfferedStaysCurrent) {
  Rig rig;
  auto second = std::make_shared<sim::Instrument>(
      sim::InstrumentConfig{}, [] { return sim::Micros(0); }, nullptr);
  rig.hid.plug(second);
  rig.start();
  rig.runUntilMs(600);
  EXPECT_TRUE(rig.hid.claimed(rig.instrument));
  EXPECT_TRUE(rig.hid.claimed(second));
  EXPECT_EQ(rig.tool.currentDevice(), rig.hid.deviceOf(second));
  EXPECT_EQ(rig.instrument->setCount(), 0U);
  EXPECT_EQ(second->setCount(), 6U);
}

// Only the instrument's own removal ends its connection. A mouse unplugged
// during an update leaves the update running.
TEST(Connection, RemovingAnotherDeviceDoesNotDisconnectTheInstrument) {
  Rig rig;
  auto other = mouse();
  rig.hid.plug(other);
  rig.start();
  ASSERT_TRUE(rig.pressB1WhenEnabled(milliseconds(2000)));
  rig.runFor(milliseconds(300));
  const auto blocksBefore = rig.instrument->blocksWritten();
  ASSERT_GT(blocksBefore, 0U);
  const auto logBefore = rig.window().log;

  rig.hid.unplug(other);
  rig.runFor(milliseconds(300));
  EXPECT_EQ(rig.window().log, logBefore);  // no " отключен"
  EXPECT_TRUE(rig.tool.timer(2).running());
  EXPECT_FALSE(rig.tool.timer(1).running());
  EXPECT_GT(rig.instrument->blocksWritten(), blocksBefore);
  EXPECT_EQ(rig.tool.currentDevice(), rig.device());
}

TEST(Connection, InstrumentRemovalDuringAnUpdateStopsIt) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.pressB1WhenEnabled(milliseconds(2000)));
  rig.runFor(milliseconds(300));
  rig.unplug();
  rig.runFor(milliseconds(10));
  EXPECT_EQ(rig.window().log.back(), "Клемар ЮФ-16 отключен");
  EXPECT_FALSE(rig.tool.timer(2).running());
  EXPECT_FALSE(rig.tool.timer(3).running());
  EXPECT_TRUE(rig.tool.timer(1).running());
  EXPECT_EQ(rig.window().progressPosition, 0);
}

TEST(Connection, InputReportForgetsTheInstrumentUntilTheNextDeviceChange) {
  Rig rig;
  auto other = mouse();
  rig.start();
  rig.runUntilMs(600);
  rig.hid.inputReport(rig.instrument);
  rig.runUntilMs(1100);
  EXPECT_EQ(rig.tool.currentDevice(), nullptr);
  EXPECT_EQ(rig.window().label1, "Подключите устройство ");
  rig.hid.plug(other);  // any device change finds it again
  rig.runUntilMs(1600);
  EXPECT_EQ(rig.tool.currentDevice(), rig.device());
  EXPECT_EQ(rig.window().label1, "Текущая версия прошивки G1.16");
}

TEST(Connection, DeviceThatCannotBeOpenedIsSkippedSilently) {
  Rig rig(unplugged());
  rig.hid.setOpenFails(rig.instrument, true);
  rig.hid.plug(rig.instrument);
  rig.start();
  rig.runUntilMs(600);
  EXPECT_EQ(rig.hid.createErrors(), 1);  // handled, and no retry asked for
  EXPECT_EQ(rig.hid.unhandledCreateErrors(), 0);
  EXPECT_EQ(rig.tool.currentDevice(), nullptr);
  EXPECT_TRUE(rig.window().log.empty());
  EXPECT_EQ(rig.loop.boxesShown(), 0);
}

TEST(Connection, NoInstrumentEnumeratesEveryDeviceAndClaimsNothing) {
  Rig rig(unplugged());
  auto a = mouse();
  rig.hid.plug(a);
  rig.start();
  rig.runUntilMs(600);
  EXPECT_FALSE(rig.hid.claimed(a));
  EXPECT_EQ(rig.window().caption, "Прошивка версии G1.16 для ЮФ16");
  EXPECT_EQ(rig.window().label1, "Подключите устройство ");
}

// A device that answers like the instrument but whose identifiers differ in
// either one (a neighbour, 0, 0xFFFF, one byte of it, or the two swapped) is
// not the instrument.
TEST(Connection, OnlyBothIdentifiersTogetherMakeTheInstrument) {
  const HidAttributes others[] = {{0xFF4D, 0xF520}, {0xFF4D, 0xF522}, {0xFF4D, 0x0000},
                                  {0xFF4D, 0xFFFF}, {0xFF4D, 0x0021}, {0xFF4C, 0xF521},
                                  {0xFF4E, 0xF521}, {0x0000, 0xF521}, {0xFFFF, 0xF521},
                                  {0x004D, 0xF521}, {0xF521, 0xFF4D}};
  for (const HidAttributes& ids : others) {
    SCOPED_TRACE(testing::Message() << std::hex << ids.vendorId << ":" << ids.productId);
    RigOptions o;
    o.instrument.ids = ids;
    Rig rig(o);
    rig.start();
    rig.runUntilMs(600);
    EXPECT_FALSE(rig.hid.claimed(rig.instrument));
    EXPECT_EQ(rig.tool.currentDevice(), nullptr);
    EXPECT_EQ(rig.instrument->setCount(), 0U);
    EXPECT_TRUE(rig.window().log.empty());
  }
}

}  // namespace
}  // namespace hidflash
