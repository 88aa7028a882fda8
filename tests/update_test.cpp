// Firmware updates end to end, in virtual time against the simulated
// instrument: the start checks, block programming and completion.
#include <gtest/gtest.h>

#include <algorithm>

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

// The status line says «Обновление прошивки» before the erase goes out, so the
// last poll's «Текущая версия прошивки» never stands over an area that may be
// gone, even when the erase fails and the poll takes over again.
TEST(Update, TheStatusLineLeavesTheCurrentVersionBeforeTheErase) {
  Rig rig;
  rig.instrument->addFault(sim::Fault{sim::FaultKind::FailGet, cmdEraseApp, 1, 0, 0});
  rig.start();
  ASSERT_TRUE(rig.pressB1WhenEnabled(milliseconds(2000)));
  const std::vector<std::string>& lines = rig.loop.trace().lines();
  // The command code is the report's last byte.
  const auto isErase = [](const std::string& l) {
    return l.find(" SET ") != std::string::npos && l.ends_with(" 19");
  };
  const auto erase = std::find_if(lines.begin(), lines.end(), isErase);
  ASSERT_NE(erase, lines.end());
  const auto updating = std::find_if(lines.begin(), erase, [](const std::string& l) {
    return l.find(" LABEL1 Обновление прошивки") != std::string::npos;
  });
  EXPECT_NE(updating, erase) << "no «Обновление прошивки» before the erase";
  rig.runFor(milliseconds(600));
  EXPECT_EQ(rig.window().label1, "Перезагрузите прошивку G1.16");
}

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

// A block whose exchange gave up never had its checksum answered: the reply
// buffer still holds the block before's answer. Aimed at the first block
// whose checksum equals the one before, the stale answer would pass.
// After the "write error" box the instrument did answer the block itself, so
// the update goes on by its checksum.
TEST(Update, ABlockIsAcknowledgedOnlyByTheAnswerToItsOwnRequest) {
  const std::vector<std::uint64_t> alike = test::blocksLikeTheOneBefore();
  ASSERT_FALSE(alike.empty()) << "the image has no block like the one before";
  const std::uint64_t k = alike.front();
  struct Row {
    const char* name;
    bool zeroStyle;
    Fault fault;
    bool completes;
  };
  const Row rows[] = {
      {"both sends fail", false, {FaultKind::FailSet, cmdWriteBlock, k, 2, 0}, false},
      {"both sends fail, status 0", true, {FaultKind::FailSet, cmdWriteBlock, k, 2, 0}, false},
      {"no reply", false, {FaultKind::FailGet, cmdWriteBlock, k, 3, 0}, false},
      {"busy to the end", false, {FaultKind::Busy, cmdWriteBlock, k, 3, 7}, false},
      {"echo differs up to the box", true, {FaultKind::WrongEcho, cmdWriteBlock, k, 4, 3}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RigOptions o;
    if (row.zeroStyle) o.instrument.setAllStatus(sim::Status::Zero);
    Rig rig(o);
    sim::PromiseCheck check(rig);
    rig.instrument->addFault(row.fault);
    rig.start();
    ASSERT_TRUE(rig.update());
    rig.runFor(milliseconds(600));
    if (row.completes) {
      EXPECT_EQ(rig.loop.boxTexts(), std::vector<std::string>{"Ошибка записи"});
      EXPECT_TRUE(rig.instrument->areaMatchesImage());
      EXPECT_EQ(rig.window().label1, "Текущая версия прошивки G1.16");
    } else {
      EXPECT_EQ(rig.loop.boxTexts(), std::vector<std::string>{"Сбой записи 1 "});
      // Programming stopped at that block: nothing after it was sent.
      EXPECT_EQ(rig.tool.writeAddress(), kImageStart + k * kBlockSize);
      EXPECT_FALSE(contains(rig.window().log, "Прошивка успешно"));
      EXPECT_EQ(rig.instrument->cell(ValidFlagCell), 136);
      EXPECT_EQ(rig.window().label1, "Перезагрузите прошивку G1.16");
    }
    const std::vector<std::string> broken = check.finish();
    EXPECT_TRUE(broken.empty()) << broken.front();
  }
}

// A protection read that gave up says nothing about the bits: the start is
// abandoned with nothing erased and the block format kept, so the next
// update sends its blocks plain.
TEST(Update, AProtectionReadThatGaveUpAbandonsTheStart) {
  const Fault faults[] = {
      {FaultKind::FailSet, cmdReadProtection, 1, 2, 0},
      {FaultKind::FailGet, cmdReadProtection, 1, 3, 0},
      {FaultKind::Busy, cmdReadProtection, 1, 3, 7},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault.kind));
    RigOptions o;
    // Reply byte 5 of every other command is 0: a stale buffer reads as
    // "protection bits not set".
    o.instrument.setAllStatus(sim::Status::Zero);
    Rig rig(o);
    rig.instrument->addFault(fault);
    rig.start();
    ASSERT_TRUE(rig.pressB1WhenEnabled(milliseconds(2000)));
    EXPECT_FALSE(contains(rig.window().log, "Биты защиты не установлены"));
    EXPECT_FALSE(contains(rig.window().log, "Биты записи не установлены"));
    EXPECT_EQ(rig.tool.checksumBias(), 0);
    EXPECT_EQ(rig.instrument->erases(), 0U);
    EXPECT_EQ(rig.instrument->commandCount(cmdWriteCell), 0U);
    EXPECT_TRUE(rig.tool.timer(1).running());
    EXPECT_FALSE(rig.tool.timer(2).running());

    ASSERT_TRUE(rig.update());
    EXPECT_TRUE(rig.instrument->areaMatchesImage());
    EXPECT_EQ(blocks(*rig.instrument).front().D(16), 34);
  }
}

// The instrument replugged between two poll ticks, the button still enabled
// from the connection before: nothing is erased until the poll has read this
// connection's unique ID, the same when that read failed. Then the update
// runs.
TEST(Update, NoEraseBeforeThisConnectionsUniqueIdIsKnown) {
  for (const bool idReadFails : {false, true}) {
    SCOPED_TRACE(idReadFails);
    Rig rig;
    sim::PromiseCheck check(rig);
    if (idReadFails) rig.instrument->addFault(Fault{FaultKind::FailGet, cmdReadUid, 2, 3, 0});
    rig.start();
    rig.runUntilMs(600);
    ASSERT_TRUE(rig.window().b1Enabled);
    rig.unplug();
    rig.runUntilMs(650);
    rig.plug();
    rig.runUntilMs(idReadFails ? 1001 : 700);
    if (idReadFails) {
      EXPECT_EQ(rig.window().e1, "0000");
    }
    ASSERT_TRUE(rig.window().b1Enabled);  // left from the first connection
    const std::size_t logLines = rig.window().log.size();
    rig.tool.B1Click();
    EXPECT_EQ(rig.instrument->commandCount(cmdReadProtection), 0U);
    EXPECT_EQ(rig.instrument->erases(), 0U);
    EXPECT_FALSE(rig.window().b1Enabled);
    EXPECT_EQ(rig.window().log.size(), logLines);
    EXPECT_TRUE(rig.tool.timer(1).running());
    if (idReadFails) {
      // The ID of this connection stays unknown, and so does the button.
      rig.runUntilMs(2000);
      EXPECT_FALSE(rig.window().b1Enabled);
      continue;
    }
    ASSERT_TRUE(rig.update());
    EXPECT_TRUE(rig.instrument->areaMatchesImage());
    const std::vector<std::string> broken = check.finish();
    EXPECT_TRUE(broken.empty()) << broken.front();
  }
}

// The instrument that lost its mark (the link died after the erase) comes
// back, and the first read of its unique ID on the new connection fails: the
// ID is asked for again on the next tick, and the mark is written then.
TEST(Update, AFailedIdReadIsAskedAgainWhileAMarkIsOwed) {
  Rig rig;
  sim::PromiseCheck check(rig);
  rig.instrument->addFault(Fault{FaultKind::Unplug, cmdWriteCell, 1, 1, 0});
  rig.instrument->addFault(Fault{FaultKind::FailGet, cmdReadUid, 2, 3, 0});
  rig.start();
  ASSERT_TRUE(rig.pressB1WhenEnabled(milliseconds(2000)));
  rig.runFor(milliseconds(600));
  ASSERT_TRUE(rig.tool.markOwed());
  EXPECT_EQ(rig.instrument->cell(ValidFlagCell), 1);
  rig.plug();
  rig.runFor(milliseconds(600));
  EXPECT_EQ(rig.window().e1, "0000");
  EXPECT_TRUE(rig.tool.markOwed());
  rig.runFor(milliseconds(500));
  EXPECT_EQ(rig.instrument->commandCount(cmdReadUid), 3U);
  EXPECT_FALSE(rig.tool.markOwed());
  EXPECT_EQ(rig.instrument->cell(ValidFlagCell), 136);
  EXPECT_EQ(rig.window().e1, "21BA43DC65FE1032547698A9");
  EXPECT_EQ(rig.window().label1, "Перезагрузите прошивку G1.16");
  EXPECT_TRUE(rig.window().b1Enabled);
  const std::vector<std::string> broken = check.finish();
  EXPECT_TRUE(broken.empty()) << broken.front();
}

// While a mark is owed to one instrument, another whose unique ID is not
// known (it answers the ID read with status 1, or every read fails) may be
// the owed one: it is never shown as current, and it is not written to.
TEST(Update, AnInstrumentOfUnknownIdIsNotCurrentWhileAMarkIsOwed) {
  for (const bool statusOne : {true, false}) {
    SCOPED_TRACE(statusOne);
    Rig rig;
    rig.instrument->addFault(Fault{FaultKind::Unplug, cmdWriteCell, 1, 1, 0});
    rig.start();
    ASSERT_TRUE(rig.pressB1WhenEnabled(milliseconds(2000)));
    rig.runFor(milliseconds(600));
    ASSERT_TRUE(rig.tool.markOwed());

    sim::InstrumentConfig otherConfig;
    otherConfig.uid[0] = 0x77;
    if (statusOne) otherConfig.replies[cmdReadUid].status = sim::Status::One;
    auto other = std::make_shared<sim::Instrument>(
        otherConfig, [&rig] { return rig.loop.now(); }, nullptr);
    if (!statusOne) other->addFault(Fault{FaultKind::FailGet, cmdReadUid, 1, 0, 0});
    const std::size_t labelsBefore = rig.loop.trace().of("LABEL1").size();
    rig.hid.plug(other);
    rig.runFor(milliseconds(2000));
    const auto labels = rig.loop.trace().of("LABEL1");
    for (std::size_t i = labelsBefore; i < labels.size(); ++i) {
      EXPECT_FALSE(labels[i].starts_with("Текущая версия прошивки")) << labels[i];
    }
    EXPECT_GT(other->commandCount(cmdReadVersion), 0U);
    EXPECT_EQ(other->commandCount(cmdWriteCell), 0U);
    EXPECT_TRUE(rig.tool.markOwed());
  }
}

// The erase was carried out but its answer lost ("Сбой очистки"), and the
// link dies before the not-valid mark: the mark is still owed, and written
// when the instrument comes back.
TEST(Update, AnEraseWhoseAnswerWasLostStillOwesTheMark) {
  Rig rig;
  sim::PromiseCheck check(rig);
  rig.instrument->addFault(Fault{FaultKind::FailGet, cmdEraseApp, 1, 3, 0});
  rig.instrument->addFault(Fault{FaultKind::Unplug, cmdWriteCell, 1, 1, 0});
  rig.start();
  ASSERT_TRUE(rig.pressB1WhenEnabled(milliseconds(2000)));
  rig.runFor(milliseconds(600));
  EXPECT_TRUE(contains(rig.window().log, "Сбой очистки"));
  EXPECT_EQ(rig.instrument->erases(), 1U);
  EXPECT_EQ(rig.instrument->cell(ValidFlagCell), 1);
  EXPECT_TRUE(rig.tool.markOwed());
  rig.plug();
  rig.runFor(milliseconds(1000));
  EXPECT_EQ(rig.instrument->cell(ValidFlagCell), 136);
  EXPECT_EQ(rig.window().label1, "Перезагрузите прошивку G1.16");
  const std::vector<std::string> broken = check.finish();
  EXPECT_TRUE(broken.empty()) << broken.front();
}

// The poll's own mark write shows its box and the operator leaves it open.
// Meanwhile the poll waits (nothing is sent), but only until something
// happens: a newer update gets the poll back when it ends, and an unplug and
// a replug are shown as they come.
TEST(Update, ThePollWaitsInItsOwnMarkBoxOnlyUntilANewerUpdateOrConnection) {
  RigOptions o;
  o.instrument.setAllStatus(sim::Status::Zero);
  Rig rig(o);
  sim::PromiseCheck check(rig);
  rig.loop.setBoxPolicy([](std::string_view) { return std::optional<Micros>(); });
  // The update's mark gets no answer, the poll's first new mark neither; the
  // second one's echo keeps differing, up to the box.
  rig.instrument->addFault(Fault{FaultKind::FailGet, cmdWriteCell, 1, 3, 0});
  rig.instrument->addFault(Fault{FaultKind::FailGet, cmdWriteCell, 2, 3, 0});
  rig.instrument->addFault(Fault{FaultKind::WrongEcho, cmdWriteCell, 3, 4, 0});
  struct Look {
    std::uint64_t sets = 0;
    std::string label1;
    bool b1 = false;
    int boxesOpen = 0;
  };
  Look atOpen, beforePress, afterUpdate, afterUnplug, afterPlug;
  auto look = [&rig] {
    return Look{rig.instrument->setCount(), rig.window().label1, rig.window().b1Enabled,
                rig.loop.boxesOpen()};
  };
  rig.loop.onBoxOpened = [&, checks = rig.loop.onBoxOpened] {
    checks();
    atOpen = look();
    const Micros now = rig.loop.now();
    rig.loop.post(now + Micros(1'900'000), [&] { beforePress = look(); });
    rig.loop.post(now + Micros(2'000'000), [&] { rig.tool.B1Click(); });
    rig.loop.post(now + Micros(12'000'000), [&] {
      afterUpdate = look();
      rig.unplug();
    });
    rig.loop.post(now + Micros(13'000'000), [&] {
      afterUnplug = look();
      rig.plug();
    });
    rig.loop.post(now + Micros(14'000'000), [&] { afterPlug = look(); });
  };
  rig.start();
  ASSERT_TRUE(rig.pressB1WhenEnabled(milliseconds(2000)));
  rig.runFor(milliseconds(20'000));
  EXPECT_EQ(afterPlug.boxesOpen, 1);  // the box stayed open all along
  EXPECT_EQ(beforePress.sets, atOpen.sets);
  EXPECT_TRUE(beforePress.b1);
  EXPECT_EQ(afterUpdate.label1, "Текущая версия прошивки G1.16");
  EXPECT_TRUE(afterUpdate.b1);
  EXPECT_EQ(afterUnplug.label1, "Подключите устройство ");
  EXPECT_FALSE(afterUnplug.b1);
  EXPECT_TRUE(contains(rig.window().log, "Клемар ЮФ-16 отключен"));
  EXPECT_EQ(afterPlug.label1, "Текущая версия прошивки G1.16");
  EXPECT_TRUE(afterPlug.b1);
  EXPECT_TRUE(rig.instrument->areaMatchesImage());
  const std::vector<std::string> broken = check.finish();
  EXPECT_TRUE(broken.empty()) << broken.front();
}

}  // namespace
}  // namespace hidflash
