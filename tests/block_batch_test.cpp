// Blocks written in batches, by a device that takes them as the hidraw back
// end's do, against one block a tick: the instrument must get the same
// transfers at the same times and the window must show the same, whatever
// befalls a block at a batch's first, middle or last place or just after it.
#include <gtest/gtest.h>

#include <optional>

#include "app/tool.h"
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
using sim::RigOptions;
using std::chrono::milliseconds;

struct Case {
  const char* name;
  std::optional<Fault> fault;  // on the block writes
  sim::Status blockStatus = sim::Status::Zero;
};

constexpr std::uint64_t kBatch = kBlocksAhead;

const Case kCases[] = {
    {"Clean", std::nullopt},
    {"StatusOne", std::nullopt, sim::Status::One},
    // Every block answered with its code echoed: "not done" first, then
    // finished, so no block is answered at once and every batch is one block.
    {"StatusEcho", std::nullopt, sim::Status::Echo},
    {"FailedSendFirstOfBatch", Fault{FaultKind::FailSet, cmdWriteBlock, kBatch + 1, 1}},
    {"FailedSendMidBatch", Fault{FaultKind::FailSet, cmdWriteBlock, 17, 1}},
    {"FailedSendLastOfBatch", Fault{FaultKind::FailSet, cmdWriteBlock, kBatch, 1}},
    {"BlockNeverSent", Fault{FaultKind::FailSet, cmdWriteBlock, kBatch + 2, 2}},
    {"FailedGet", Fault{FaultKind::FailGet, cmdWriteBlock, kBatch, 1}},
    {"FailedGetThrice", Fault{FaultKind::FailGet, cmdWriteBlock, 2 * kBatch + 1, 3}},
    {"BusyOnce", Fault{FaultKind::Busy, cmdWriteBlock, kBatch - 1, 1, 7}},
    {"BusyToTheEnd", Fault{FaultKind::Busy, cmdWriteBlock, 40, 3, 7}},
    {"WrongEchoOnce", Fault{FaultKind::WrongEcho, cmdWriteBlock, kBatch + 1, 1}},
    {"WrongEchoToTheBox", Fault{FaultKind::WrongEcho, cmdWriteBlock, 2 * kBatch, 4}},
    {"WrongChecksum", Fault{FaultKind::WrongChecksum, cmdWriteBlock, 65, 1}},
    {"WrongChecksumHighByte", Fault{FaultKind::WrongChecksum, cmdWriteBlock, 3, 1, 2}},
    {"GarbageReply", Fault{FaultKind::Garbage, cmdWriteBlock, kBatch + 3, 1}},
    {"UnplugMidBatch", Fault{FaultKind::Unplug, cmdWriteBlock, 100, 1}},
    {"LastBlockWrongChecksum", Fault{FaultKind::WrongChecksum, cmdWriteBlock, kBlockCount, 1}},
};

struct Outcome {
  std::vector<sim::Transfer> transfers;
  sim::WindowState window;
  std::vector<std::string> broken;
  std::size_t blockTicks = 0;     // how often Timer2 was started
  std::size_t progressSteps = 0;  // how often the bar was given a position
};

Outcome runUpdate(const Case& c, bool batched) {
  RigOptions options;
  options.batchTransfers = batched;
  options.instrument.replies[cmdWriteBlock].status = c.blockStatus;
  Rig rig(options);
  sim::PromiseCheck check(rig);
  if (c.fault) rig.instrument->addFault(*c.fault);
  rig.loop.setBoxPolicy([](std::string_view) { return std::optional<Micros>(Micros(2'000'000)); });
  rig.start();
  rig.runPressingB1Once(milliseconds(60'000));
  Outcome run;
  run.transfers = rig.instrument->transfers();
  run.window = rig.window();
  run.broken = check.finish();
  for (const std::string& line : rig.loop.trace().of("TIMER2")) {
    if (line == "start") ++run.blockTicks;
  }
  run.progressSteps = rig.loop.trace().of("PROGRESS").size();
  return run;
}

class BlockBatches : public testing::TestWithParam<Case> {};

TEST_P(BlockBatches, SameTransfersAtTheSameTimesAndTheSameWindow) {
  const Outcome single = runUpdate(GetParam(), false);
  const Outcome batched = runUpdate(GetParam(), true);

  ASSERT_EQ(batched.transfers.size(), single.transfers.size());
  for (std::size_t i = 0; i < single.transfers.size(); ++i) {
    const sim::Transfer& a = single.transfers[i];
    const sim::Transfer& b = batched.transfers[i];
    ASSERT_TRUE(a.set == b.set && a.ok == b.ok && a.bytes == b.bytes && a.time == b.time)
        << "transfer " << i << " differs: " << (a.set ? "SET" : "GET") << " at " << a.time.count()
        << " us, batched " << (b.set ? "SET" : "GET") << " at " << b.time.count() << " us";
  }
  EXPECT_EQ(batched.window.log, single.window.log);
  EXPECT_EQ(batched.window.label1, single.window.label1);
  EXPECT_EQ(batched.window.progressPosition, single.window.progressPosition);
  EXPECT_EQ(batched.window.b1Enabled, single.window.b1Enabled);
  EXPECT_EQ(batched.window.phases, single.window.phases);
  EXPECT_TRUE(batched.broken.empty()) << batched.broken.front();
}

INSTANTIATE_TEST_SUITE_P(Faults, BlockBatches, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

TEST(BlockBatches, ABatchTakesUpToItsLengthOfBlocksATick) {
  const Outcome single = runUpdate(kCases[0], false);
  const Outcome batched = runUpdate(kCases[0], true);
  EXPECT_EQ(single.window.log.back(), "Прошивка успешно");
  EXPECT_EQ(batched.window.log.back(), "Прошивка успешно");
  // One tick for every block, or for every batch (B1's first start included).
  EXPECT_GE(single.blockTicks, kBlockCount);
  EXPECT_LE(batched.blockTicks, kBlockCount / kBatch + 2);
  // The bar moves once a batch, and ends full either way.
  EXPECT_GE(single.progressSteps, kBlockCount);
  EXPECT_LE(batched.progressSteps, batched.blockTicks + 2);
  EXPECT_EQ(batched.window.progressPosition, batched.window.progressMax);
  EXPECT_EQ(single.window.progressPosition, single.window.progressMax);
  // No two blocks closer than the interval between one's answer and the
  // next one's request.
  Micros lastAnswer{-1'000'000};
  bool afterBlock = false;
  for (const sim::Transfer& t : batched.transfers) {
    if (t.set && t.bytes[FeatureReport::kCodeOffset] == cmdWriteBlock) {
      if (afterBlock) {
        EXPECT_GE(t.time - lastAnswer, Micros(kBlockInterval));
      }
      afterBlock = true;
    } else if (!t.set && afterBlock) {
      lastAnswer = t.time;
    }
  }
}

}  // namespace
}  // namespace hidflash
