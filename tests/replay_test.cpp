// Recordings of sessions, played back against the tool: a session recorded
// through the recorder's wrappers replays with no difference; a recording
// whose tool side differs by one byte stops at that line; a broken
// recording is refused with its line number.
#include "sim/replay.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/tool.h"
#include "platform/session_recorder.h"
#include "protocol/commands.h"
#include "sim/instrument.h"
#include "sim/recording_view.h"
#include "sim/sim_hid.h"
#include "sim/virtual_loop.h"
#include "update/firmware_image.h"

namespace hidflash {
namespace {

using sim::Micros;
using sim::RecordingError;

// A file of the running test's own: ctest runs each test as a process of its
// own, several at once in one folder.
std::string ownFile(const std::string& stem) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return stem + "." + test->test_suite_name() + "." + test->name() + ".trace";
}

// The simulated instrument behind the recorder's wrappers, the way a back
// end's start-up wraps its own controller, services and window.
struct RecordedSession {
  explicit RecordedSession(const std::string& stem, SystemError errors = {})
      : path_(ownFile(stem)),
        recorder_(std::fopen(path_.c_str(), "wb"), "test", std::move(errors),
                  [this] { return loop.now(); }) {}

  sim::VirtualLoop loop;
  sim::RecordingView view{loop.trace()};
  sim::SimHidController hid{[this](std::function<void()> fn) { loop.postNow(std::move(fn)); }};
  std::shared_ptr<sim::Instrument> instrument = std::make_shared<sim::Instrument>(
      sim::InstrumentConfig{}, [this] { return loop.now(); }, nullptr);

  // Runs until `done` or `limit`; the operator presses B1 as soon as it is
  // enabled, `presses` times.
  void run(Micros limit, int presses = 1) {
    loop.runUntil(
        [&] {
          if (presses > 0 && view.state().b1Enabled) {
            --presses;
            recorder_.pressed("B1");
            tool_.B1Click();
          }
          return false;
        },
        loop.now() + limit);
  }
  void start() {
    tool_.FormCreate();
    hid.start();
  }

  // The recording as written, once the tool has ended.
  std::string finish() {
    tool_.FormClose();
    recorder_.finish();
    std::ifstream in(path_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path_.c_str());
    return text;
  }

 private:
  std::string path_;
  SessionRecorder recorder_;

 public:
  Tool tool_{recorder_.wrap(static_cast<Services&>(loop)), recorder_.wrap(hid),
             recorder_.wrap(static_cast<View&>(view))};
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::string fullUpdate() {
  RecordedSession s("replay_test_full");
  s.instrument->setExpectedImage(FirmwareImage());
  s.hid.plug(s.instrument);
  s.start();
  s.run(Micros(90'000'000));
  EXPECT_TRUE(s.instrument->areaMatchesImage());
  return s.finish();
}

TEST(Replay, ARecordedFullUpdateReplaysWithNoDifference) {
  const std::string text = fullUpdate();
  const sim::Recording rec = sim::parseRecording(text);
  EXPECT_TRUE(rec.ended);
  EXPECT_NE(rec.header.find("hidflash "), std::string::npos);
  EXPECT_NE(rec.header.find(" test"), std::string::npos);
  // Every block went out as a SET and came back as a GET.
  EXPECT_GT(rec.lines.size(), 2u * kBlockCount);
  const sim::ReplayResult r = sim::replay(rec);
  EXPECT_TRUE(r.matched) << "line " << r.divergenceLine << ": " << r.problem << "\n  " << r.recorded
                         << "\n  " << r.tool;
  EXPECT_EQ(r.linesPlayed, static_cast<int>(rec.lines.size()) - 1);  // all but END
}

// Unplugged in the middle of the update while a box is open, plugged in
// again, updated again: removals, failed transfers and boxes replay too.
TEST(Replay, AnUnplugInTheMiddleAndASecondUpdateReplay) {
  // The system's error as a back end describes it, cleared before each
  // transfer: a failed transfer carries it.
  int cleared = 0;
  RecordedSession s("replay_test_unplug", {[&cleared] { ++cleared; },
                                           [] { return std::string("No such device, errno 19"); }});
  s.instrument->setExpectedImage(FirmwareImage());
  s.hid.plug(s.instrument);
  s.loop.setBoxPolicy([](std::string_view) { return std::optional<Micros>(Micros(2'500'000)); });
  // Another HID device on the computer, listed but never talked to.
  s.hid.plug(std::make_shared<sim::ForeignDevice>(HidAttributes{0x046D, 0xC077}, "sim:mouse"));
  s.instrument->addFault(sim::Fault{sim::FaultKind::Unplug, cmdWriteBlock, 500, 1, 0});
  s.loop.post(Micros(12'000'000), [&s] { s.hid.plug(s.instrument); });
  s.start();
  s.run(Micros(200'000'000), 2);
  EXPECT_TRUE(s.instrument->areaMatchesImage());
  const std::string text = s.finish();
  EXPECT_NE(text.find(" REMOVAL #"), std::string::npos);
  EXPECT_NE(text.find(" ARRIVAL #3"), std::string::npos);
  EXPECT_NE(text.find(" BOX "), std::string::npos);
  EXPECT_NE(text.find(" FAIL (No such device, errno 19)\n"), std::string::npos);
  EXPECT_GT(cleared, 2 * static_cast<int>(kBlockCount));
  const sim::ReplayResult r = sim::replay(sim::parseRecording(text));
  EXPECT_TRUE(r.matched) << "line " << r.divergenceLine << ": " << r.problem << "\n  " << r.recorded
                         << "\n  " << r.tool;
}

// A recording whose tool side differs by one command byte: the replay stops
// at that line and shows both sides.
TEST(Replay, OneChangedCommandByteStopsTheReplayAtItsLine) {
  std::vector<std::string> ls = lines(fullUpdate());
  // The 100th block write: its command byte follows the report ID.
  int seen = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < ls.size(); ++i) {
    if (ls[i].find(" SET 00 00 ") != std::string::npos && ++seen == 100) {
      at = i;
      break;
    }
  }
  ASSERT_NE(at, 0u);
  const std::size_t code = ls[at].find(" SET 00 00 ") + 8;
  ls[at].replace(code, 2, "01");
  const sim::ReplayResult r = sim::replay(sim::parseRecording(join(ls)));
  EXPECT_FALSE(r.matched);
  EXPECT_EQ(r.divergenceLine, static_cast<int>(at) + 1);
  EXPECT_EQ(r.recorded, ls[at]);
  EXPECT_NE(r.tool.find("SET 00 00 "), std::string::npos) << r.tool;
}

TEST(Replay, BrokenRecordingsAreRefusedWithTheirLineNumber) {
  const std::string head = std::string(kRecordingMagic) + " hidflash 1.0.0 linux\n";
  const std::string arrival = "0.000 ARRIVAL #1 FF4D:F521 25 /dev/hidraw0\n";
  struct Case {
    const char* what;
    std::string text;
    int line;
  };
  const Case cases[] = {
      {"not a recording", "0.000 SET 00\n", 1},
      {"empty", "", 1},
      {"no time", head + "SET 00 01\n", 2},
      {"time without decimals", head + "12 CHANGE\n", 2},
      {"time going back", head + arrival + "5.000 CHANGE\n1.000 CHANGE\n", 4},
      {"transfer before a device", head + "0.000 SET 00 01\n", 2},
      {"device never arrived", head + "0.000 DEVICE #2\n", 2},
      {"cut in a byte", head + arrival + "0.000 DEVICE #1\n0.000 SET 00 0\n", 4},
      {"not hex", head + arrival + "0.000 DEVICE #1\n0.000 GET 00 ZZ\n", 4},
      {"failed GET with bytes", head + arrival + "0.000 DEVICE #1\n0.000 GET 00 FAIL\n", 4},
      {"removal of an absent device", head + "0.000 REMOVAL #1\n", 2},
      {"device arrives twice", head + arrival + arrival, 3},
      {"bad ids", head + "0.000 ARRIVAL #1 FF4D-F521 25 x\n", 2},
      {"box closed never opened", head + "0.000 BOXCLOSED\n", 2},
      {"unknown kind", head + "0.000 \x01\xff\n", 2},
      {"line after END", head + "0.000 END\n0.000 CHANGE\n", 3},
      {"huge time", head + "99999999999999999999.000 CHANGE\n", 2},
      {"unknown button", head + "0.000 PRESS B9\n", 2},
      {"unavailable for an unknown cause", head + "0.000 UNAVAILABLE broken 13 /dev/hidraw0\n", 2},
      {"unavailable without its number", head + "0.000 UNAVAILABLE no-access x /dev/hidraw0\n", 2},
  };
  for (const Case& c : cases) {
    try {
      (void)sim::parseRecording(c.text);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const RecordingError& e) {
      EXPECT_EQ(e.line(), c.line) << c.what << ": " << e.what();
    }
  }
}

// An instrument that is plugged in but cannot be used is told to the tool
// through the recorder's wrapper (the window's only word of why it is not
// shown), written down, and told again by the replay.
TEST(Replay, AnInstrumentThatCannotBeUsedIsPassedOnRecordedAndReplayed) {
  struct Unusable : HidController {
    HidEvents* sink = nullptr;
    void setEventSink(HidEvents* s) override { sink = s; }
    void enumerate(const EnumerateFn&) override {}
    bool checkOut(const HidDevicePtr&) override { return false; }
  } host;
  struct Told : HidEvents {
    std::vector<std::string> seen;
    void HIDArrival(const HidDevicePtr&) override {}
    void HIDRemoval(const HidDevicePtr&) override {}
    void HIDDeviceChange() override { seen.emplace_back("change"); }
    void HIDDeviceData(const HidDevicePtr&, std::uint8_t, std::span<const std::uint8_t>) override {}
    void HIDDeviceCreateError(const std::string&, bool&, bool&) override {}
    void HIDDeviceUnavailable(const std::string& path, HidUnavailable cause, long code) override {
      seen.push_back(path + " " + std::string(unavailableWord(cause)) + " " + std::to_string(code));
    }
  } tool;
  const std::string file = ownFile("replay_test_unavailable");
  std::string text;
  {
    SessionRecorder recorder(std::fopen(file.c_str(), "wb"), "test", {});
    recorder.wrap(host).setEventSink(&tool);
    ASSERT_NE(host.sink, nullptr);
    host.sink->HIDDeviceUnavailable("/dev/hidraw0", HidUnavailable::NoAccess, 13);
    host.sink->HIDDeviceChange();
    recorder.finish();
    std::ifstream in(file, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(file.c_str());
  EXPECT_EQ(tool.seen, (std::vector<std::string>{"/dev/hidraw0 no-access 13", "change"}));
  EXPECT_NE(text.find(" UNAVAILABLE no-access 13 /dev/hidraw0\n"), std::string::npos) << text;

  std::ostringstream trace;
  sim::ReplayOptions options;
  options.echo = &trace;
  const sim::ReplayResult r = sim::replay(sim::parseRecording(text), options);
  EXPECT_TRUE(r.matched) << "line " << r.divergenceLine << ": " << r.problem;
  EXPECT_NE(trace.str().find(" LOG Нет доступа к устройству"), std::string::npos) << trace.str();
}

// Lines in an order the tool cannot follow (a reply before its request, an
// arrival after the transfers that need it) end in a divergence, not a
// hang or a crash.
TEST(Replay, AReorderedRecordingDivergesAtTheFirstLineOutOfPlace) {
  std::vector<std::string> ls = lines(fullUpdate());
  // Swap the first SET and GET pair.
  std::size_t set = 0;
  for (std::size_t i = 0; i < ls.size(); ++i) {
    if (ls[i].find(" SET ") != std::string::npos) {
      set = i;
      break;
    }
  }
  ASSERT_NE(set, 0u);
  ASSERT_NE(ls[set + 1].find(" GET "), std::string::npos);
  // Keep the times in order: only the kinds trade places.
  std::string a = ls[set].substr(ls[set].find(' '));
  std::string b = ls[set + 1].substr(ls[set + 1].find(' '));
  ls[set] = ls[set].substr(0, ls[set].find(' ')) + b;
  ls[set + 1] = ls[set + 1].substr(0, ls[set + 1].find(' ')) + a;
  const sim::ReplayResult r = sim::replay(sim::parseRecording(join(ls)));
  EXPECT_FALSE(r.matched);
  EXPECT_EQ(r.divergenceLine, static_cast<int>(set) + 1);
}

}  // namespace
}  // namespace hidflash
