// Whole updates under faults. For every kind of fault, injected at points
// spread over the run, the tool must keep its promise to the operator:
//  * it never claims success for an update that did not complete;
//  * the promise of sim/promise.h holds: the valid flag is never set to 1
//    over an application area that differs from the image, nor read as 1
//    over one unless the tool knows it still owes that instrument the mark;
// and once the fault is gone and the instrument replugged, a new update
// completes with the image in place.
#include <gtest/gtest.h>

#include "protocol/commands.h"
#include "sim/promise.h"
#include "sim/rig.h"
#include "update/firmware_image.h"

namespace hidflash {
namespace {

using sim::Fault;
using sim::FaultKind;
using sim::Micros;
using sim::Rig;
using std::chrono::milliseconds;

enum class Kind {
  Unplug,
  FailedSend,
  FailedGet,
  Busy,
  EchoMismatch,
  ChecksumMismatch,
  OtherDeviceRemoved,
  OtherDeviceAdded,
  InputReport,
  BoxLeftOpen,
};

struct Point {
  const char* name;
  std::uint8_t command;
  std::uint64_t at;
};

const Point kPoints[] = {
    {"Poll", cmdReadBattery, 1},
    {"BeforeErase", cmdReadProtection, 1},
    {"Erase", cmdEraseApp, 1},
    {"NotValidMark", cmdWriteCell, 1},
    {"FirstBlock", cmdWriteBlock, 1},
    {"MiddleBlock", cmdWriteBlock, kBlockCount / 2},
    // Inside a batch of blocks, where a fault or an event is not at its edge.
    {"BlockInsideABatch", cmdWriteBlock, kBlockCount / 2 + 13},
    {"LastBlock", cmdWriteBlock, kBlockCount},
    {"ValidMark", cmdWriteCell, 2},
};

const char* name(Kind k) {
  switch (k) {
    case Kind::Unplug:
      return "Unplug";
    case Kind::FailedSend:
      return "FailedSend";
    case Kind::FailedGet:
      return "FailedGet";
    case Kind::Busy:
      return "Busy";
    case Kind::EchoMismatch:
      return "EchoMismatch";
    case Kind::ChecksumMismatch:
      return "ChecksumMismatch";
    case Kind::OtherDeviceRemoved:
      return "OtherDeviceRemoved";
    case Kind::OtherDeviceAdded:
      return "OtherDeviceAdded";
    case Kind::InputReport:
      return "InputReport";
    case Kind::BoxLeftOpen:
      return "BoxLeftOpen";
  }
  return "?";
}

// The third parameter: the blocks go out in batches (as through the hidraw
// back end), so a fault or an event mid-batch meets the tool only at the
// batch's end.
class FaultMatrix : public testing::TestWithParam<std::tuple<Kind, Point, bool>> {};

TEST_P(FaultMatrix, PromiseKeptAndASecondUpdateCompletes) {
  const auto [kind, point, batched] = GetParam();
  sim::RigOptions options;
  options.keepTrace = false;
  options.batchTransfers = batched;
  Rig rig(options);
  // Checks every promise as the run goes and the instrument's record at the
  // end.
  sim::PromiseCheck check(rig);
  auto mouse = std::make_shared<sim::ForeignDevice>(HidAttributes{0x046D, 0xC077}, "sim:mouse");
  auto keyboard =
      std::make_shared<sim::ForeignDevice>(HidAttributes{0x046D, 0xC31C}, "sim:keyboard");
  rig.hid.plug(mouse);

  auto fault = [&](FaultKind k, std::uint64_t count, int value = 0) {
    rig.instrument->addFault(Fault{k, point.command, point.at, count, value});
  };
  switch (kind) {
    case Kind::Unplug:
      fault(FaultKind::Unplug, 1);
      break;
    case Kind::FailedSend:
      fault(FaultKind::FailSet, 2);
      break;
    case Kind::FailedGet:
      fault(FaultKind::FailGet, 3);
      break;
    case Kind::Busy:
      fault(FaultKind::Busy, 3, 7);
      break;
    case Kind::EchoMismatch:
      fault(FaultKind::WrongEcho, 4);
      break;
    case Kind::ChecksumMismatch:
      fault(FaultKind::WrongChecksum, 1);
      break;
    case Kind::OtherDeviceRemoved:
      fault(FaultKind::Notify, 1, 1);
      break;
    case Kind::OtherDeviceAdded:
      fault(FaultKind::Notify, 1, 2);
      break;
    case Kind::InputReport:
      fault(FaultKind::InputReport, 1);
      break;
    case Kind::BoxLeftOpen:
      // Both boxes: the write-error box of an instrument that answers status 0
      // with a wrong echo, and the block-checksum box; each left open 2 minutes.
      rig.instrument->config().replies[cmdWriteCell].status = sim::Status::Zero;
      rig.instrument->config().replies[cmdWriteBlock].status = sim::Status::Zero;
      fault(FaultKind::WrongEcho, 4);
      fault(FaultKind::WrongChecksum, 1);
      rig.loop.setBoxPolicy(
          [](std::string_view) { return std::optional<Micros>(Micros(120'000'000)); });
      break;
  }
  rig.instrument->onNotify = [&](int what) {
    if (what == 1) rig.hid.unplug(mouse);
    if (what == 2) rig.hid.plug(keyboard);
  };

  // First run: the operator presses the button as soon as it is enabled.
  rig.start();
  rig.runPressingB1Once(milliseconds(300'000));

  const auto& log = rig.window().log;
  const bool claimed = std::find(log.begin(), log.end(), "Прошивка успешно") != log.end();
  const bool updated =
      rig.instrument->areaMatchesImage() && rig.instrument->cell(ValidFlagCell) == 1;
  EXPECT_TRUE(!claimed || updated) << "success shown for a failed update";
  // Another device coming or going never disturbs the update, and a transfer
  // fault in the poll before it only costs that tick.
  const bool disconnects = kind == Kind::Unplug || kind == Kind::InputReport;
  if (kind == Kind::OtherDeviceRemoved || kind == Kind::OtherDeviceAdded ||
      (point.command == cmdReadBattery && !disconnects)) {
    EXPECT_TRUE(updated);
    EXPECT_TRUE(claimed);
  }

  // Second run: fault gone, instrument replugged, a new update.
  rig.instrument->clearFaults();
  rig.instrument->config().replies = sim::InstrumentConfig::defaultReplies();
  rig.loop.setBoxPolicy([](std::string_view) { return std::optional<Micros>(Micros(1'000'000)); });
  rig.unplug();
  rig.runFor(milliseconds(100));
  rig.plug();
  rig.runFor(milliseconds(600));  // a poll with the instrument back
  ASSERT_TRUE(rig.update(milliseconds(200'000)));
  EXPECT_TRUE(rig.instrument->areaMatchesImage());
  EXPECT_EQ(rig.instrument->cell(ValidFlagCell), 1);
  EXPECT_EQ(rig.window().log.back(), "Прошивка успешно");
  rig.runFor(milliseconds(600));
  EXPECT_EQ(rig.window().label1, "Текущая версия прошивки G1.16");
  // Even unplugged between its erase and the not-valid mark, the instrument
  // got the mark when it came back, as soon as its unique ID said which
  // instrument it is, and was not shown as current before.
  const std::vector<std::string> broken = check.finish();
  EXPECT_TRUE(broken.empty()) << broken.front();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultMatrix,
    testing::Combine(testing::Values(Kind::Unplug, Kind::FailedSend, Kind::FailedGet, Kind::Busy,
                                     Kind::EchoMismatch, Kind::ChecksumMismatch,
                                     Kind::OtherDeviceRemoved, Kind::OtherDeviceAdded,
                                     Kind::InputReport, Kind::BoxLeftOpen),
                     testing::ValuesIn(kPoints), testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<Kind, Point, bool>>& p) {
      return std::string(name(std::get<0>(p.param))) + "_" + std::get<1>(p.param).name +
             (std::get<2>(p.param) ? "_Batched" : "");
    });

}  // namespace
}  // namespace hidflash
