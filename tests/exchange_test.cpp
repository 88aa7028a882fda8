// The command exchange against the simulated instrument: statuses, the shared
// attempt budget, failed transfers, verification, and the bytes on the wire.
#include <gtest/gtest.h>

#include "protocol/commands.h"
#include "sim/rig.h"
#include "texts/texts.h"

namespace hidflash {
namespace {

using sim::CommandReply;
using sim::Fault;
using sim::FaultKind;
using sim::Rig;
using sim::RigOptions;
using sim::Status;
using std::chrono::milliseconds;

// A rig whose tool has the instrument current, with nothing run yet: the
// exchange is driven directly.
struct ExchangeRig : Rig {
  explicit ExchangeRig(RigOptions options = {}) : Rig(std::move(options)) {
    tool.exchange().claim(instrument);
  }
  Exchange& x() { return tool.exchange(); }
  std::vector<std::string> log() const { return window().log; }
  std::size_t sets() const {
    std::size_t n = 0;
    for (const auto& t : instrument->transfers()) n += t.set ? 1 : 0;
    return n;
  }
  std::size_t gets() const { return instrument->transfers().size() - sets(); }
};

TEST(Exchange, StatusZeroFinishesAfterOneSendAndOneRead) {
  ExchangeRig rig;
  EXPECT_TRUE(rig.x().SendCommand(cmdReadBattery, false));
  EXPECT_EQ(rig.sets(), 1U);
  EXPECT_EQ(rig.gets(), 1U);
  EXPECT_EQ(rig.loop.now().count(), 0);  // no wait
  EXPECT_EQ(rig.x().reply().Code(), 0);
  EXPECT_TRUE(rig.log().empty());
}

TEST(Exchange, EchoedCodeFinishesAndReadsAsOneAfterOneWait) {
  RigOptions o;
  o.instrument.replies[cmdReadBattery].status = Status::Echo;
  ExchangeRig rig(o);
  EXPECT_TRUE(rig.x().SendCommand(cmdReadBattery, false));
  EXPECT_EQ(rig.x().reply().Code(), 1);
  EXPECT_EQ(rig.loop.now(), sim::Micros(10'000));
  EXPECT_EQ(rig.gets(), 1U);
}

TEST(Exchange, ThirdBusyReadEndsTheExchangeEvenWhenItIsTheEcho) {
  RigOptions o;
  o.instrument.replies[cmdReadCell] = CommandReply{Status::Echo, 2, 5};
  ExchangeRig rig(o);
  EXPECT_FALSE(rig.x().SendCommand(cmdReadCell, false));
  EXPECT_EQ(rig.log(), std::vector<std::string>{"команда 71"});
  EXPECT_EQ(rig.sets(), 1U);
  EXPECT_EQ(rig.gets(), 3U);
  EXPECT_EQ(rig.loop.now(), sim::Micros(30'000));
}

TEST(Exchange, OneBusyReadThenDoneSucceeds) {
  RigOptions o;
  o.instrument.replies[cmdReadCell] = CommandReply{Status::Zero, 1, 7};
  ExchangeRig rig(o);
  EXPECT_TRUE(rig.x().SendCommand(cmdReadCell, false));
  EXPECT_EQ(rig.gets(), 2U);
  EXPECT_TRUE(rig.log().empty());
}

TEST(Exchange, FourVerifyMismatchesShowTheWriteErrorBox) {
  ExchangeRig rig;
  rig.loop.setBoxPolicy(
      [](std::string_view) { return std::optional<sim::Micros>(sim::Micros(0)); });
  rig.instrument->config().replies[cmdWriteCell].status = Status::Zero;
  rig.instrument->addFault(Fault{FaultKind::WrongEcho, cmdWriteCell, 1, 0, 0});
  EXPECT_FALSE(rig.x().SendCommand(cmdWriteCell, true));
  EXPECT_EQ(rig.sets(), 4U);
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i) {
    expected.push_back("Сбой записи");
    expected.push_back("Повтор записи");
  }
  EXPECT_EQ(rig.log(), expected);
  EXPECT_EQ(rig.loop.boxTexts(), std::vector<std::string>{"Ошибка записи"});
}

TEST(Exchange, MismatchWithAnEchoingInstrumentEndsWithCommandLine) {
  ExchangeRig rig;  // 63 answers with the echo
  rig.instrument->addFault(Fault{FaultKind::WrongEcho, cmdWriteCell, 1, 1, 0});
  EXPECT_FALSE(rig.x().SendCommand(cmdWriteCell, true));
  EXPECT_EQ(rig.log(), (std::vector<std::string>{"Сбой записи", "Повтор записи", "команда 63"}));
  EXPECT_EQ(rig.loop.boxesShown(), 0);
}

TEST(Exchange, OneMismatchThenGoodEchoRetriesAndSucceeds) {
  ExchangeRig rig;
  rig.instrument->config().replies[cmdWriteBlock].status = Status::Zero;
  rig.instrument->addFault(Fault{FaultKind::WrongEcho, cmdWriteBlock, 1, 1, 0});
  EXPECT_TRUE(rig.x().SendCommand(cmdWriteBlock, true));
  EXPECT_EQ(rig.sets(), 2U);
  EXPECT_EQ(rig.log(), (std::vector<std::string>{"Сбой записи", "Повтор записи"}));
}

// Each row of the exchange's failure table: the faults, the expected result,
// log lines, transfers and virtual time spent.
struct FailureCase {
  const char* name;
  std::vector<Fault> faults;
  bool result;
  std::vector<std::string> log;
  std::size_t sets;
  std::size_t gets;
  long long micros;
  // The instrument's final status, and the reply Code byte the caller then
  // sees (-1: not looked at).
  Status status = Status::Zero;
  int replyCode = -1;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ExchangeFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(ExchangeFailures, LogResultAndWire) {
  const FailureCase& c = GetParam();
  ExchangeRig rig;
  rig.instrument->config().replies[cmdWriteBlock].status = c.status;
  for (const Fault& f : c.faults) rig.instrument->addFault(f);
  EXPECT_EQ(rig.x().SendCommand(cmdWriteBlock, true), c.result);
  EXPECT_EQ(rig.log(), c.log);
  EXPECT_EQ(rig.sets(), c.sets);
  EXPECT_EQ(rig.gets(), c.gets);
  EXPECT_EQ(rig.loop.now().count(), c.micros);
  if (c.replyCode >= 0) {
    EXPECT_EQ(rig.x().reply().Code(), c.replyCode);
  }
  EXPECT_EQ(rig.loop.boxesShown(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExchangeFailures,
    testing::Values(
        FailureCase{"FirstSendFails", {{FaultKind::FailSet, 0, 1, 1, 0}}, true, {}, 2, 1, 10'000},
        // Both sends fail: the command never reached the instrument.
        FailureCase{"BothSendsFail",
                    {{FaultKind::FailSet, 0, 1, 2, 0}},
                    false,
                    {"Ошибка протокола 68"},
                    2,
                    0,
                    10'000},
        FailureCase{"FirstReadFails", {{FaultKind::FailGet, 0, 1, 1, 0}}, true, {}, 1, 2, 10'000},
        FailureCase{"OnlyThirdReadSucceeds",
                    {{FaultKind::FailGet, 0, 1, 2, 0}},
                    true,
                    {"Сбой чтения"},
                    1,
                    3,
                    20'000},
        FailureCase{"AllReadsFail",
                    {{FaultKind::FailGet, 0, 1, 0, 0}},
                    false,
                    {"Сбой чтения", "Ошибка протокола 68"},
                    1,
                    3,
                    20'000},
        FailureCase{
            "ThreeBusyReads", {{FaultKind::Busy, 0, 1, 3, 5}}, false, {"команда 68"}, 1, 3, 30'000},
        FailureCase{"EchoDiffersOnce",
                    {{FaultKind::WrongEcho, 0, 1, 1, 0}},
                    true,
                    {"Сбой записи", "Повтор записи"},
                    2,
                    2,
                    0},
        // The echo is checked at both ends of D0-D15.
        FailureCase{"EchoDiffersInD15",
                    {{FaultKind::WrongEcho, 0, 1, 1, 15}},
                    true,
                    {"Сбой записи", "Повтор записи"},
                    2,
                    2,
                    0},
        // Three mismatches use three units of the budget; the fourth send is
        // the last one it allows, and it succeeds without the box.
        FailureCase{"EchoDiffersThreeTimes",
                    {{FaultKind::WrongEcho, 0, 1, 3, 0}},
                    true,
                    {"Сбой записи", "Повтор записи", "Сбой записи", "Повтор записи", "Сбой записи",
                     "Повтор записи"},
                    4,
                    4,
                    0},
        // Statuses: 0 and 1 are done at once; 2 is the first busy value and
        // 255 the last; the command code is done after a wait and reads as 1.
        FailureCase{"StatusOne", {}, true, {}, 1, 1, 0, Status::One, 1},
        FailureCase{"StatusEcho", {}, true, {}, 1, 1, 10'000, Status::Echo, 1},
        FailureCase{
            "BusyTwoThenDone", {{FaultKind::Busy, 0, 1, 1, 2}}, true, {}, 1, 2, 10'000, {}, 0},
        FailureCase{
            "Busy255ThenDone", {{FaultKind::Busy, 0, 1, 1, 255}}, true, {}, 1, 2, 10'000, {}, 0},
        // A busy read showing the command code is its echo: done, reads as 1.
        FailureCase{
            "BusyReadIsTheEcho", {{FaultKind::Busy, 0, 1, 1, 68}}, true, {}, 1, 1, 10'000, {}, 1},
        // Two busy reads are the most an exchange allows.
        FailureCase{
            "TwoBusyReadsThenDone", {{FaultKind::Busy, 0, 1, 2, 5}}, true, {}, 1, 3, 20'000, {}, 0},
        FailureCase{"TwoBusyReadsThenEcho",
                    {{FaultKind::Busy, 0, 1, 2, 5}},
                    false,
                    {"команда 68"},
                    1,
                    3,
                    30'000,
                    Status::Echo}),
    [](const testing::TestParamInfo<FailureCase>& p) { return p.param.name; });

TEST(Exchange, NoCurrentDeviceRaises) {
  Rig rig;
  EXPECT_THROW(rig.tool.exchange().SendCommand(cmdReadBattery, false), NoDeviceError);
  EXPECT_FALSE(rig.tool.exchange().ReadCell(ValidFlagCell, 1));
  EXPECT_FALSE(rig.tool.exchange().WriteCell(ValidFlagCell, 1));
  EXPECT_THROW(rig.tool.Button2Click(), NoDeviceError);
  EXPECT_EQ(rig.loop.now().count(), 0);  // no wait after an exchange that never ran
}

// A device whose report length is not the instrument's 25 bytes gets no
// transfer at all: each one counts as failed.
TEST(Exchange, WrongReportLengthFailsEveryTransferWithoutTouchingTheDevice) {
  for (std::size_t length : {0U, 1U, 24U, 26U, 65535U}) {
    RigOptions o;
    o.instrument.featureLength = length;
    ExchangeRig rig(o);
    EXPECT_FALSE(rig.x().SendCommand(cmdReadBattery, false)) << length;
    EXPECT_EQ(rig.log(), std::vector<std::string>{"Ошибка протокола 45"}) << length;
    EXPECT_TRUE(rig.instrument->transfers().empty()) << length;
  }
}

TEST(Exchange, ShortOrLongRepliesNeverOverrunTheBuffer) {
  RigOptions shortReply;
  shortReply.instrument.replyLength = 10;
  ExchangeRig a(shortReply);
  EXPECT_FALSE(a.x().SendCommand(cmdReadBattery, false));
  EXPECT_EQ(a.log(), (std::vector<std::string>{"Сбой чтения", "Ошибка протокола 45"}));

  RigOptions longReply;
  longReply.instrument.replyLength = 4096;
  longReply.instrument.batteryRaw = 0x0D10;
  ExchangeRig b(longReply);
  EXPECT_TRUE(b.x().SendCommand(cmdReadBattery, false));
  EXPECT_EQ(b.x().reply()[1], 0x0D);
  EXPECT_EQ(b.x().reply()[2], 0x10);
}

TEST(Cells, ReadCellSendsItsParameters) {
  ExchangeRig rig;
  rig.instrument->setCell(ValidFlagCell, 136);
  EXPECT_TRUE(rig.x().ReadCell(ValidFlagCell, 1));
  const FeatureReport sent = rig.instrument->requests().at(0);
  EXPECT_EQ(sent[1], 10);
  EXPECT_EQ(sent[2], 0);
  EXPECT_EQ(sent[3], 254);
  EXPECT_EQ(sent[4], 1);
  EXPECT_EQ(sent.Code(), cmdReadCell);
  EXPECT_EQ(rig.x().reply()[1], 136);

  // A cell above 255: the address goes high byte first; the count as given.
  rig.instrument->setCell(0xA55A, 7);
  EXPECT_TRUE(rig.x().ReadCell(0xA55A, 255));
  const FeatureReport high = rig.instrument->requests().at(1);
  EXPECT_EQ(high[1], 10);
  EXPECT_EQ(high[2], 0xA5);
  EXPECT_EQ(high[3], 0x5A);
  EXPECT_EQ(high[4], 255);
  EXPECT_EQ(rig.x().reply()[1], 7);
}

TEST(Cells, WriteCellVerifiesWaitsAndReportsTheOutcome) {
  ExchangeRig rig;
  EXPECT_TRUE(rig.x().WriteCell(ValidFlagCell, 136));
  const FeatureReport sent = rig.instrument->requests().at(0);
  EXPECT_EQ(sent.Code(), cmdWriteCell);
  EXPECT_EQ(sent[4], 1);
  EXPECT_EQ(sent[5], 136);
  EXPECT_EQ(rig.instrument->cell(ValidFlagCell), 136);
  // The echo costs 10 ms, the cell write 5 ms more.
  EXPECT_EQ(rig.loop.now(), sim::Micros(15'000));

  // A write the instrument never took is reported as failed, after the wait.
  rig.instrument->addFault(Fault{FaultKind::FailGet, 0, rig.instrument->setCount() + 1, 0, 0});
  const sim::Micros before = rig.loop.now();
  EXPECT_FALSE(rig.x().WriteCell(ValidFlagCell, 1));
  EXPECT_EQ(rig.loop.now() - before, sim::Micros(25'000));
  rig.instrument->clearFaults();

  // With an instrument that answers status 0 the exchange costs nothing: the
  // 5 ms come after it, before the next command.
  rig.instrument->config().replies[cmdWriteCell].status = Status::Zero;
  rig.instrument->clearTransfers();
  const sim::Micros start = rig.loop.now();
  EXPECT_TRUE(rig.x().WriteCell(0x1234, 99));
  EXPECT_EQ(rig.loop.now() - start, sim::Micros(5'000));
  rig.x().SendCommand(cmdReadBattery, false);
  const auto& t = rig.instrument->transfers();
  ASSERT_EQ(t.size(), 4U);
  EXPECT_EQ(t[0].time, start);  // the write goes out at once
  EXPECT_EQ(t[1].time, start);  // and is read back at once
  EXPECT_EQ(t[2].time, start + sim::Micros(5'000));
  EXPECT_EQ(t[0].bytes[2], 0x12);
  EXPECT_EQ(t[0].bytes[3], 0x34);
  EXPECT_EQ(rig.instrument->cell(0x1234), 99);
}

TEST(Wire, BytesNotSetByACommandGoOutAsTheLastCommandLeftThem) {
  ExchangeRig rig;
  rig.tool.Button6Click();
  rig.x().SendCommand(cmdReadBattery, false);
  rig.tool.B5Click();
  rig.x().SendCommand(cmdReadBattery, false);
  const auto sent = rig.instrument->requests();
  ASSERT_EQ(sent.size(), 4U);
  EXPECT_EQ(sent[0][5 + 12], 0);    // Button6 sets D12 only after its own command
  EXPECT_EQ(sent[1][5 + 12], 119);  // ... so the next command carries it
  EXPECT_EQ(sent[1][1], 0);         // P1-P3 of Button6 carried over too
  EXPECT_EQ(sent[1][2], 96);
  EXPECT_EQ(sent[1][3], 1);
  EXPECT_EQ(sent[3][5 + 12], 153);  // after B5
  EXPECT_EQ(sent[3][1], 31);
  EXPECT_EQ(sent[3][5 + 2], 187);
}

TEST(Wire, ServiceButtonsSendTheirCommands) {
  ExchangeRig rig;
  rig.tool.Button2Click();
  rig.tool.Button3Click();
  rig.tool.Button4Click();
  const auto sent = rig.instrument->requests();
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_EQ(sent[0].Code(), cmdEraseChip);
  EXPECT_EQ(sent[0][5 + 1], 2);
  EXPECT_EQ(sent[0][5 + 2], 170);
  EXPECT_EQ(sent[0][5 + 12], 119);
  EXPECT_EQ(sent[1].Code(), cmdEraseOptions);
  EXPECT_EQ(sent[2].Code(), cmdWriteNumber);
  EXPECT_EQ(sent[2][1], 130);
}

// B5 sets eight bytes and sends command 77. Each of them is first given
// another value by a block write, so a byte that B5 left out would go out
// with the block's value; the bytes it does not set go out as the block left
// them.
TEST(Wire, B5SendsEveryByteItSets) {
  ExchangeRig rig;
  std::array<std::uint8_t, 16> data{};
  data.fill(0xEE);
  rig.x().WriteBlock(0x123456, data, kInstrumentKind, 0);
  rig.tool.B5Click();
  const auto sent = rig.instrument->requests();
  ASSERT_EQ(sent.size(), 2U);
  const FeatureReport& b5 = sent[1];
  EXPECT_EQ(b5.Code(), cmdSetWriteBits);
  const std::pair<std::size_t, std::uint8_t> set[] = {
      {1, 31}, {2, 0}, {3, 0}, {4, 0}, {5 + 0, 1}, {5 + 1, 1}, {5 + 2, 187}, {5 + 12, 153}};
  for (const auto& [byte, value] : set) EXPECT_EQ(b5[byte], value) << "byte " << byte;
  for (const std::size_t d : {3, 4, 5, 11, 13, 15}) EXPECT_EQ(b5.D(d), 0xEE) << "D" << d;
  EXPECT_EQ(b5.D(16), 34);
}

}  // namespace
}  // namespace hidflash
