// Firmware updates end to end, in virtual time against the simulated
// instrument: the start checks, block programming and completion.
#include <gtest/gtest.h>

#include "protocol/commands.h"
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

std::vector<FeatureReport> blocks(const sim::Instrument& instrument) {
  std::vector<FeatureReport> out;
  for (const FeatureReport& r : instrument.requests()) {
    if (r.Code() == cmdWriteBlock) out.push_back(r);
  }
  return out;
}

bool contains(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Update, FullUpdateProgramsEveryBlockAndMarksTheFirmwareValid) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.update());
  const auto& w = rig.window();
  EXPECT_EQ(rig.instrument->blocksWritten(), kBlockCount);
  EXPECT_TRUE(rig.instrument->areaMatchesImage());
  EXPECT_EQ(rig.instrument->cell(ValidFlagCell), 1);
  EXPECT_EQ(rig.instrument->invariantBreaches(), 0);
  EXPECT_EQ(w.progressMax, 106496);
  EXPECT_EQ(w.progressPosition, 106496);
  EXPECT_EQ(w.log, (std::vector<std::string>{"Клемар ЮФ-16 подключен", "Очистка успешно",
                                             "Прошивка успешно"}));
  EXPECT_EQ(rig.loop.boxesShown(), 0);
  // The status line claimed the update while it ran, then the next poll shows
  // the valid firmware and offers the button again.
  EXPECT_TRUE(contains(rig.loop.trace().of("LABEL1"), "Обновление прошивки"));
  rig.runFor(milliseconds(600));
  EXPECT_EQ(w.label1, "Текущая версия прошивки G1.16");
  EXPECT_TRUE(w.b1Enabled);

  // The start sent, in order: protection read, erase, not-valid mark; the
  // first block then went to the start of the area.
  const auto sent = rig.instrument->requests();
  auto it = std::find_if(sent.begin(), sent.end(),
                         [](const FeatureReport& r) { return r.Code() == cmdReadProtection; });
  ASSERT_NE(it, sent.end());
  EXPECT_EQ((it + 1)->Code(), cmdEraseApp);
  EXPECT_EQ((*(it + 1))[1], 12);
  EXPECT_EQ((*(it + 1))[2], 52);
  EXPECT_EQ((it + 2)->Code(), cmdWriteCell);
  EXPECT_EQ((*(it + 2))[5], 136);
  EXPECT_EQ((it + 3)->Code(), cmdWriteBlock);
}

TEST(Update, BlocksCarryAddressMarkerAndImageBytes) {
  Rig rig;
  // Where the progress bar stands while blocks 1 and 3 are being exchanged:
  // its maximum is set before the first exchange, its position only after
  // each one.
  std::vector<std::pair<int, int>> progressAtSend;
  rig.instrument->addFault(Fault{FaultKind::Notify, cmdWriteBlock, 1, 1, 1});
  rig.instrument->addFault(Fault{FaultKind::Notify, cmdWriteBlock, 3, 1, 3});
  rig.instrument->onNotify = [&](int) {
    progressAtSend.emplace_back(rig.window().progressMax, rig.window().progressPosition);
  };
  rig.start();
  ASSERT_TRUE(rig.update());
  EXPECT_EQ(progressAtSend, (std::vector<std::pair<int, int>>{{106496, 0}, {106496, 32}}));

  // In virtual time: a block every 11 ms (the echo's 10 ms wait, then Timer2's
  // 1 ms); after the last one, Timer2's 1 ms hand-over and Timer3's 2 ms
  // before the valid mark goes out.
  std::vector<Micros> blockTimes;
  Micros validMark{-1};
  for (const sim::Transfer& t : rig.instrument->transfers()) {
    if (!t.set) continue;
    if (t.bytes[24] == cmdWriteBlock) blockTimes.push_back(t.time);
    if (t.bytes[24] == cmdWriteCell && t.bytes[5] == 1) validMark = t.time;
  }
  ASSERT_EQ(blockTimes.size(), kBlockCount);
  EXPECT_EQ(blockTimes[1] - blockTimes[0], Micros(11'000));
  EXPECT_EQ(blockTimes.back() - blockTimes[blockTimes.size() - 2], Micros(11'000));
  EXPECT_EQ(validMark - blockTimes.back(), Micros(13'000));
  const auto sent = blocks(*rig.instrument);
  ASSERT_EQ(sent.size(), kBlockCount);
  const auto image = FirmwareImage();
  FeatureReport first = sent.front();
  EXPECT_EQ(first[1], 0);
  EXPECT_EQ(first[2], 96);
  EXPECT_EQ(first[3], 0);
  EXPECT_EQ(first[4], 23);
  EXPECT_EQ(first.D(16), 34);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(first.D(i), image[i]) << i;
  FeatureReport last = sent.back();
  EXPECT_EQ((last[1] << 16) | (last[2] << 8) | last[3], 131056);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(last.D(i), image[kImageSize - 16 + i]) << i;
}

// An instrument found without protection bits is left as it is; from then on
// the tool sends its blocks scrambled with the checksum raised by 56.
TEST(Update, ProtectionBitsNotSetLeavesTheInstrumentUntouchedThenScramblesBlocks) {
  RigOptions o;
  o.instrument.protection = 0;
  Rig rig(o);
  rig.start();
  ASSERT_TRUE(rig.pressB1WhenEnabled(milliseconds(2000)));
  EXPECT_EQ(rig.window().log,
            (std::vector<std::string>{"Клемар ЮФ-16 подключен", "Биты защиты не установлены"}));
  EXPECT_EQ(rig.tool.checksumBias(), 56);
  EXPECT_EQ(rig.instrument->erases(), 0U);
  EXPECT_EQ(rig.instrument->commandCount(cmdWriteCell), 0U);
  EXPECT_EQ(rig.instrument->cell(ValidFlagCell), 1);
  EXPECT_FALSE(rig.tool.timer(2).running());
  EXPECT_TRUE(rig.tool.timer(1).running());  // the poll goes on

  // With the bits set the next update runs, scrambled.
  rig.instrument->config().protection = 208;
  ASSERT_TRUE(rig.update());
  EXPECT_EQ(rig.window().log.back(), "Прошивка успешно");
  EXPECT_TRUE(rig.instrument->areaMatchesImage());
  const auto image = FirmwareImage();
  const FeatureReport first = blocks(*rig.instrument).front();
  EXPECT_EQ(first.D(16), 68);
  EXPECT_EQ(first.D(2), image[4]);
  EXPECT_EQ(first.D(4), image[2]);
  // The instrument acknowledged the plain sum plus 56, and the tool, whose
  // checksum carries the same 56, went on without a box.
  unsigned plain = 0 + 96 + 0 + 23;
  for (std::size_t i = 0; i < 16; ++i) plain += image[i];
  const auto& transfers = rig.instrument->transfers();
  auto set = std::find_if(transfers.begin(), transfers.end(), [](const sim::Transfer& t) {
    return t.set && t.bytes[24] == cmdWriteBlock;
  });
  ASSERT_NE(set, transfers.end());
  const sim::Transfer& reply = *(set + 1);
  EXPECT_EQ(reply.bytes[1] + 256U * reply.bytes[2], plain + 56);
  EXPECT_EQ(rig.loop.boxesShown(), 0);
}

// Reply byte 5 of the protection read must be 208 or 225, and byte 4 must be
// 224; each value is tried with its neighbours, 0 and 255.
struct BitsCase {
  std::uint8_t protection;
  std::uint8_t writeBits;
  const char* line;  // nullptr: programming starts
};

TEST(Update, ProtectionAndWriteBitsDecideWhetherTheInstrumentIsProgrammed) {
  const char* const kNoProtection = "Биты защиты не установлены";
  const char* const kNoWriteBits = "Биты записи не установлены";
  const BitsCase cases[] = {
      {225, 224, nullptr},       {208, 224, nullptr},       {207, 224, kNoProtection},
      {209, 224, kNoProtection}, {224, 224, kNoProtection}, {226, 224, kNoProtection},
      {0, 224, kNoProtection},   {255, 224, kNoProtection}, {208, 0, kNoWriteBits},
      {208, 223, kNoWriteBits},  {225, 225, kNoWriteBits},  {225, 255, kNoWriteBits},
  };
  for (const BitsCase& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.protection) << "/" << int(c.writeBits));
    RigOptions o;
    o.instrument.protection = c.protection;
    o.instrument.writeBits = c.writeBits;
    Rig rig(o);
    rig.start();
    ASSERT_TRUE(rig.pressB1WhenEnabled(milliseconds(2000)));
    if (c.line == nullptr) {
      EXPECT_EQ(rig.window().log,
                (std::vector<std::string>{"Клемар ЮФ-16 подключен", "Очистка успешно"}));
      EXPECT_EQ(rig.tool.checksumBias(), 0);
      EXPECT_EQ(rig.instrument->erases(), 1U);
      EXPECT_TRUE(rig.tool.timer(2).running());
      EXPECT_FALSE(rig.tool.timer(1).running());
      EXPECT_EQ(rig.window().label1, "Обновление прошивки");
      continue;
    }
    EXPECT_EQ(rig.window().log, (std::vector<std::string>{"Клемар ЮФ-16 подключен", c.line}));
    EXPECT_EQ(rig.tool.checksumBias(), c.line == kNoProtection ? 56 : 0);
    EXPECT_EQ(rig.instrument->erases(), 0U);
    EXPECT_FALSE(rig.tool.timer(2).running());
    rig.runFor(milliseconds(600));
    EXPECT_EQ(rig.window().label1, "Текущая версия прошивки G1.16");
    EXPECT_TRUE(rig.window().b1Enabled);  // the operator can try again
  }
}

TEST(Update, UnconfirmedEraseStopsBeforeAnyBlock) {
  // Both reply bytes must be 255: either one off is a failed erase.
  const std::array<std::uint8_t, 2> replies[] = {{255, 254}, {254, 255}, {0, 255}, {255, 0}};
  for (const auto& reply : replies) {
    SCOPED_TRACE(testing::Message() << int(reply[0]) << "," << int(reply[1]));
    RigOptions o;
    o.instrument.eraseWorks = false;
    o.instrument.failedEraseReply = reply;
    Rig rig(o);
    rig.start();
    ASSERT_TRUE(rig.pressB1WhenEnabled(milliseconds(2000)));
    rig.runFor(milliseconds(1000));
    EXPECT_TRUE(contains(rig.window().log, "Сбой очистки"));
    EXPECT_FALSE(contains(rig.window().log, "Очистка успешно"));
    EXPECT_EQ(rig.instrument->blocksWritten(), 0U);
    // The area may or may not be erased: it is marked not valid, and the poll
    // asks for a reload.
    EXPECT_EQ(rig.instrument->cell(ValidFlagCell), 136);
    EXPECT_EQ(rig.window().label1, "Перезагрузите прошивку G1.16");
    EXPECT_TRUE(rig.window().b1Enabled);
  }
}

TEST(Update, ChecksumMismatchStopsWithABoxAndThePollResumesWhenClosed) {
  // Off in the checksum's low byte (reply byte 1), then in its high byte.
  for (const int byte : {1, 2}) {
    SCOPED_TRACE(byte);
    Rig rig;
    rig.loop.setBoxPolicy(
        [](std::string_view) { return std::optional<Micros>(Micros(3'000'000)); });
    rig.instrument->addFault(Fault{FaultKind::WrongChecksum, cmdWriteBlock, 100, 1, byte});
    rig.start();
    ASSERT_TRUE(rig.pressB1WhenEnabled(milliseconds(2000)));
    // A look at the tool two seconds later, while the box is still open.
    bool looked = false;
    rig.loop.post(rig.loop.now() + Micros(2'000'000), [&] {
      looked = true;
      EXPECT_EQ(rig.loop.boxesOpen(), 1);
      EXPECT_EQ(rig.instrument->blocksWritten(), 100U);
      EXPECT_FALSE(rig.tool.timer(2).running());
      EXPECT_FALSE(rig.tool.timer(1).running());
      EXPECT_EQ(rig.window().progressPosition, 1600);
    });
    rig.runFor(milliseconds(5000));  // closed after 3 s; the poll shows the true state
    EXPECT_TRUE(looked);
    EXPECT_EQ(rig.loop.boxTexts(), std::vector<std::string>{"Сбой записи 1 "});
    EXPECT_EQ(rig.loop.boxesOpen(), 0);
    EXPECT_EQ(rig.instrument->cell(ValidFlagCell), 136);
    EXPECT_EQ(rig.window().label1, "Перезагрузите прошивку G1.16");
    EXPECT_FALSE(contains(rig.window().log, "Прошивка успешно"));
    if (byte == 1) continue;
    // And a second update completes.
    ASSERT_TRUE(rig.update());
    EXPECT_TRUE(rig.instrument->areaMatchesImage());
    EXPECT_EQ(rig.instrument->cell(ValidFlagCell), 1);
  }
}

// The not-valid mark fails with its box. No block goes out, neither while the
// box is open nor after: the poll then writes the mark again and asks for a
// reload, and the next update completes.
TEST(Update, NoBlockUntilTheNotValidMarkIsAcknowledged) {
  Rig rig;
  rig.loop.setBoxPolicy(
      [](std::string_view) { return std::optional<Micros>(Micros(100'000'000)); });
  rig.instrument->config().replies[cmdWriteCell].status = sim::Status::Zero;
  rig.instrument->addFault(Fault{FaultKind::WrongEcho, cmdWriteCell, 1, 4, 0});
  rig.start();
  ASSERT_TRUE(rig.pressB1WhenEnabled(milliseconds(2000)));  // returns when the box closes
  EXPECT_EQ(rig.loop.boxTexts(), std::vector<std::string>{"Ошибка записи"});
  EXPECT_EQ(rig.instrument->blocksWritten(), 0U);
  EXPECT_FALSE(rig.tool.timer(2).running());
  EXPECT_TRUE(rig.tool.markOwed());
  rig.runFor(milliseconds(600));
  EXPECT_FALSE(rig.tool.markOwed());
  EXPECT_EQ(rig.instrument->cell(ValidFlagCell), 136);
  EXPECT_EQ(rig.window().label1, "Перезагрузите прошивку G1.16");
  EXPECT_FALSE(contains(rig.window().log, "Прошивка успешно"));
  ASSERT_TRUE(rig.update());
  EXPECT_TRUE(rig.instrument->areaMatchesImage());
  EXPECT_EQ(rig.window().log.back(), "Прошивка успешно");
}

// A box left open while the operator unplugs the instrument, plugs it back
// and starts a new update: closing the old box later must not stop the new
// update. Each row opens a different box of the update.
TEST(Update, AnOldBoxNeverStopsANewerUpdate) {
  struct Row {
    const char* name;
    bool zeroStyle;
    bool eraseWorks;
    Fault fault;
  };
  const Row rows[] = {
      {"block checksum box", false, true, {FaultKind::WrongChecksum, cmdWriteBlock, 10, 1, 0}},
      {"not-valid mark box", true, true, {FaultKind::WrongEcho, cmdWriteCell, 1, 4, 0}},
      {"erase failure box", true, false, {FaultKind::WrongEcho, cmdWriteCell, 1, 4, 0}},
      {"block write box", true, true, {FaultKind::WrongEcho, cmdWriteBlock, 10, 4, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RigOptions o;
    if (row.zeroStyle) o.instrument.setAllStatus(sim::Status::Zero);
    o.instrument.eraseWorks = row.eraseWorks;
    Rig rig(o);
    rig.loop.setBoxPolicy(
        [](std::string_view) { return std::optional<Micros>(Micros(5'000'000)); });
    rig.instrument->addFault(row.fault);
    Micros secondPress{0};
    Micros boxClosed{0};
    rig.loop.onBoxOpened = [&] {
      if (secondPress.count() != 0) return;
      const Micros now = rig.loop.now();
      secondPress = now + Micros(1'500'000);
      rig.loop.post(now + Micros(100'000), [&] { rig.unplug(); });
      rig.loop.post(now + Micros(300'000), [&] {
        rig.instrument->config().eraseWorks = true;
        rig.plug();
      });
      rig.loop.post(secondPress, [&] {
        ASSERT_TRUE(rig.window().b1Enabled);
        rig.tool.B1Click();
      });
    };
    rig.loop.onBoxClosed = [&] { boxClosed = rig.loop.now(); };
    rig.start();
    ASSERT_TRUE(rig.pressB1WhenEnabled(milliseconds(2000)));
    rig.runUntilMs(120'000);
    EXPECT_EQ(rig.loop.boxesShown(), 1);
    EXPECT_GT(boxClosed, secondPress);  // the box closed while the new update ran
    EXPECT_EQ(rig.window().log.back(), "Прошивка успешно");
    EXPECT_TRUE(rig.instrument->areaMatchesImage());
    EXPECT_EQ(rig.instrument->cell(ValidFlagCell), 1);
    EXPECT_EQ(rig.instrument->invariantBreaches(), 0);
  }
}

// The link dies between the erase and the not-valid mark: the instrument
// keeps valid flag 1 over an erased area. The mark stays owed to that
// instrument alone: another one plugged in meanwhile is left as it is, and
// the erased one gets the mark when it comes back, here as a new device
// object (as a real controller gives) that only its unique ID identifies.
TEST(Update, AMarkLostToADeadLinkIsWrittenWhenThatInstrumentComesBack) {
  Rig rig;
  rig.instrument->addFault(Fault{FaultKind::Unplug, cmdWriteCell, 1, 1, 0});
  rig.start();
  ASSERT_TRUE(rig.pressB1WhenEnabled(milliseconds(2000)));
  rig.runFor(milliseconds(600));
  EXPECT_EQ(rig.instrument->erases(), 1U);
  EXPECT_EQ(rig.instrument->cell(ValidFlagCell), 1);
  EXPECT_EQ(rig.instrument->blocksWritten(), 0U);
  EXPECT_TRUE(rig.tool.markOwed());
  EXPECT_EQ(rig.window().label1, "Подключите устройство ");

  auto clock = [&rig] { return rig.loop.now(); };
  sim::InstrumentConfig otherConfig;
  otherConfig.uid[0] = 0x77;
  auto other = std::make_shared<sim::Instrument>(otherConfig, clock, nullptr);
  rig.hid.plug(other);
  rig.runFor(milliseconds(1200));
  EXPECT_EQ(rig.window().label1, "Текущая версия прошивки G1.16");
  EXPECT_EQ(other->commandCount(cmdWriteCell), 0U);
  EXPECT_TRUE(rig.tool.markOwed());

  // The erased instrument again, as a new object with the same unique ID.
  rig.hid.unplug(other);
  auto again = std::make_shared<sim::Instrument>(sim::InstrumentConfig{}, clock, nullptr);
  again->setExpectedImage(FirmwareImage());
  FeatureReport erase;
  erase.P1() = 12;
  erase.P2() = 52;
  erase.Code() = cmdEraseApp;
  ASSERT_TRUE(again->setFeature(erase.span()));
  rig.hid.plug(again);
  rig.runFor(milliseconds(1200));
  EXPECT_EQ(again->cell(ValidFlagCell), 136);
  EXPECT_EQ(rig.window().label1, "Перезагрузите прошивку G1.16");
  EXPECT_FALSE(rig.tool.markOwed());
  // Before the ID was known the poll had read the flag once, as 1; it did
  // not show it as the current firmware.
  EXPECT_EQ(again->invariantBreaches(), 1);
}

TEST(Update, NoSuccessLineWhenTheValidMarkIsNotAcknowledged) {
  Rig rig;
  rig.instrument->addFault(Fault{FaultKind::FailGet, cmdWriteCell, 2, 0, 0});
  rig.start();
  ASSERT_TRUE(rig.update());
  EXPECT_EQ(rig.instrument->blocksWritten(), kBlockCount);
  EXPECT_FALSE(contains(rig.window().log, "Прошивка успешно"));
  EXPECT_EQ(rig.window().log.back(), "Ошибка протокола 63");
}

TEST(Update, InstrumentForgottenMidUpdateStopsAndThePollResumes) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.pressB1WhenEnabled(milliseconds(2000)));
  rig.runFor(milliseconds(200));
  rig.hid.inputReport(rig.instrument);
  rig.runFor(milliseconds(600));
  EXPECT_FALSE(rig.tool.timer(2).running());
  EXPECT_TRUE(rig.tool.timer(1).running());
  EXPECT_EQ(rig.window().label1, "Подключите устройство ");
  EXPECT_LT(rig.instrument->blocksWritten(), kBlockCount);
}

TEST(Update, SlowTimerPeriodStillCompletes) {
  Rig rig;
  rig.loop.setMinTimerPeriod(Micros(15'600));
  rig.start();
  ASSERT_TRUE(rig.update(milliseconds(10 * 60 * 1000)));
  EXPECT_TRUE(rig.instrument->areaMatchesImage());
  // 6,657 ticks of Timer2 plus the echo waits: at least 15.6 + 10 ms each.
  EXPECT_GT(rig.loop.now(), Micros(6656LL * 25'600));
}

}  // namespace
}  // namespace hidflash
