// The controller over a stand-in for hidraw and udev (fake_system), run by a
// real Qt event loop: the event sequences, open failures, feature transfers,
// the reader threads, and a whole tool talking to the simulated instrument.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/tool.h"
#include "fake_system.h"
#include "platform/linux/hid/linux_hid_controller.h"
#include "platform/linux/transfer_wait.h"
#include "qt_wait.h"
#include "sim/instrument.h"
#include "sim/recording_view.h"
#include "sim/virtual_loop.h"
#include "texts/texts.h"

namespace hidflash::lin {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (std::uint8_t b : bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

// The instrument's descriptor: a 24-byte vendor feature report without
// report IDs and an 8-byte input report.
const Bytes kInstrumentDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00,
                                     0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x18, 0x09, 0x01,
                                     0xB1, 0x02, 0x95, 0x08, 0x09, 0x02, 0x81, 0x02, 0xC0};
// A device with report IDs: input report 3 of 4 bytes, feature report 1.
const Bytes kReportIdDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08,
                                   0x85, 0x01, 0x95, 0x07, 0x09, 0x01, 0xB1, 0x02, 0x85,
                                   0x03, 0x95, 0x04, 0x09, 0x02, 0x81, 0x02, 0xC0};

// Node paths live in no real folder, so no code path can reach a real node.
std::string node(int n) { return "/nonexistent/dev/hidraw" + std::to_string(n); }

// Records the controller's events as text.
struct Recorder : HidEvents {
  LinuxHidController* controller = nullptr;
  Strings events;
  // What enumerate offered while each arrival ran.
  std::vector<Strings> listedAtArrival;
  std::map<std::string, HidDevicePtr> devices;  // by path, from arrivals
  bool handle = true;
  bool retry = false;
  std::function<void()> onData;

  void HIDArrival(const HidDevicePtr& device) override {
    events.push_back("arrival " + device->path());
    devices[device->path()] = device;
    Strings listed;
    controller->enumerate([&](const HidDevicePtr& d, int) {
      listed.push_back(d->path());
      return true;
    });
    listedAtArrival.push_back(listed);
  }
  void HIDRemoval(const HidDevicePtr& device) override {
    events.push_back("removal " + device->path());
  }
  void HIDDeviceChange() override { events.push_back("change"); }
  void HIDDeviceData(const HidDevicePtr& device, std::uint8_t reportId,
                     std::span<const std::uint8_t> data) override {
    events.push_back("data " + device->path() + " " + std::to_string(reportId) + " " + hex(data));
    if (onData) onData();
  }
  void HIDDeviceCreateError(const std::string& info, bool& handled, bool& retryCreate) override {
    events.push_back("create error " + info + (handled || retryCreate ? " (flags set)" : ""));
    handled = handle;
    retryCreate = retry;
  }
  void HIDDeviceUnavailable(const std::string& path, HidUnavailable cause, long code) override {
    static constexpr const char* kCauses[] = {"no access", "in use", "failed"};
    events.push_back("unavailable " + path + " " + kCauses[static_cast<int>(cause)] + " " +
                     std::to_string(code));
  }
  Strings take() { return std::exchange(events, {}); }
};

class Controller : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    ASSERT_TRUE(sysfs.isValid());
  }
  void TearDown() override {
    controller.reset();
    recorder.devices.clear();
    fake::reset();
  }

  // Publishes a report descriptor for node `n` where the controller looks.
  void describe(int n, const Bytes& descriptor) {
    const std::string dir = sysfs.path().toStdString() + "/hidraw" + std::to_string(n) + "/device";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/report_descriptor", std::ios::binary)
        .write(reinterpret_cast<const char*>(descriptor.data()),
               static_cast<std::streamsize>(descriptor.size()));
  }

  LinuxHidOptions options(const std::string& unavailable = "") {
    LinuxHidOptions o;
    o.system = fake::makeSystem(unavailable);
    o.sysfsHidraw = sysfs.path().toStdString();
    o.log = [this](const std::string& line) { log.push_back(line); };
    return o;
  }

  void create(LinuxHidOptions o) {
    controller = std::make_unique<LinuxHidController>(std::move(o));
    recorder.controller = controller.get();
    controller->setEventSink(&recorder);
  }

  void startAndDrain() {
    controller->start();
    drain();
  }

  // Queues udev notices and waits until the controller has read them all
  // (the refresh runs in the same call).
  void notice(const Strings& actions) {
    for (const auto& action : actions) fake::udevNotice(action);
    ASSERT_TRUE(waitFor([] { return fake::pendingNotices() == 0; }));
  }

  QTemporaryDir sysfs;
  Strings log;
  Recorder recorder;
  std::unique_ptr<LinuxHidController> controller;
};

TEST_F(Controller, WithoutHidServicesListsNothingAndFiresNothing) {
  const char* reasons[] = {"cannot create a udev context: Cannot allocate memory",
                           "no sysfs: No such file or directory"};
  fake::addNode(fake::Node{node(0), 0xFF4D, 0xF521});
  for (const char* reason : reasons) {
    SCOPED_TRACE(reason);
    log.clear();
    create(options(reason));
    EXPECT_FALSE(controller->available());
    startAndDrain();
    fake::udevNotice("add");
    drain();
    EXPECT_TRUE(recorder.take().empty());
    int visited = 0;
    controller->enumerate([&](const HidDevicePtr&, int) { return ++visited, true; });
    EXPECT_EQ(visited, 0);
    EXPECT_EQ(fake::openHandles(node(0)), 0);
    ASSERT_EQ(log.size(), 1U);
    EXPECT_NE(log[0].find(reason), std::string::npos) << log[0];
    controller.reset();
    EXPECT_EQ(fake::initialised(), 0);  // whatever was set up is released
  }
}

TEST_F(Controller, StartUpPassWithNoDeviceFiresOneChange) {
  create(options());
  ASSERT_TRUE(controller->available());
  startAndDrain();
  EXPECT_EQ(recorder.take(), Strings{"change"});
  controller->start();  // a second start does nothing
  drain();
  EXPECT_TRUE(recorder.take().empty());
}

TEST_F(Controller, ReportsRemovalsThenArrivalsThenOneChange) {
  fake::addNode(fake::Node(node(0), 0xFF4D, 0xF521).collections(2));  // two collections: one device
  fake::addNode(fake::Node{node(1), 0x046D, 0xC077});
  create(options());
  // Notices before the start-up pass do not run ahead of it.
  fake::udevNotice("add");
  startAndDrain();
  ASSERT_TRUE(waitFor([] { return fake::pendingNotices() == 0; }));
  EXPECT_EQ(recorder.take(), (Strings{"arrival " + node(0), "arrival " + node(1), "change"}));
  // Each arrival finds its device already listed.
  EXPECT_EQ(recorder.listedAtArrival, (std::vector<Strings>{{node(0)}, {node(0), node(1)}}));

  fake::removeNode(node(0));
  fake::addNode(fake::Node{node(2), 0x1234, 0x0001});
  fake::addNode(fake::Node{node(3), 0x1234, 0x0002});
  notice({"remove", "add", "add"});
  EXPECT_EQ(recorder.take(),
            (Strings{"removal " + node(0), "arrival " + node(2), "arrival " + node(3), "change"}));

  // Unplugged and plugged in again between two refreshes: the same node and
  // identifiers, but a new device object (the old handle is dead).
  const HidDevicePtr before = recorder.devices.at(node(2));
  fake::removeNode(node(2));
  fake::addNode(fake::Node{node(2), 0x1234, 0x0001});
  notice({"remove", "add"});
  EXPECT_TRUE(recorder.take().empty());  // no node named: nothing to tell
  fake::udevNotice("remove", node(2));
  notice({"add"});
  EXPECT_EQ(recorder.take(), (Strings{"removal " + node(2), "arrival " + node(2), "change"}));
  EXPECT_NE(recorder.devices.at(node(2)), before);

  // A notice that changes nothing fires nothing; nor does a non-add/remove
  // notice.
  notice({"add"});
  fake::removeNode(node(1));
  notice({"change", "bind"});
  EXPECT_TRUE(recorder.take().empty());

  // The node number comes back with another device: removal and arrival.
  fake::addNode(fake::Node{node(1), 0xFF4D, 0xF521});
  notice({"add"});
  EXPECT_EQ(recorder.take(), (Strings{"removal " + node(1), "arrival " + node(1), "change"}));
  int visited = 0;
  controller->enumerate([&](const HidDevicePtr&, int) { return ++visited, true; });
  EXPECT_EQ(visited, 3);
}

TEST_F(Controller, NodeThatCannotBeOpenedRaisesCreateErrorAndIsTriedAgain) {
  fake::addNode(fake::Node(node(0), 0xFF4D, 0xF521).failOpen(EACCES, -1));
  create(options());
  startAndDrain();
  EXPECT_EQ(recorder.take(), (Strings{"unavailable " + node(0) + " no access 13",
                                      "create error " + node(0), "change"}));
  ASSERT_EQ(log.size(), 1U);
  EXPECT_NE(log[0].find(node(0)), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("Permission denied"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("70-hidflash.rules"), std::string::npos) << log[0];

  // Tried again at the next refresh; the same cause is not told again.
  fake::addNode(fake::Node{node(1), 0x046D, 0xC077});
  notice({"add"});
  EXPECT_EQ(recorder.take(), (Strings{"create error " + node(0), "arrival " + node(1), "change"}));
  EXPECT_EQ(log.size(), 1U);

  // The same node failing for another cause is told again, and so is the
  // first cause when it comes back.
  for (const int error : {EIO, EACCES}) {
    fake::removeNode(node(0));
    fake::addNode(fake::Node(node(0), 0xFF4D, 0xF521).failOpen(error, -1));
    notice({"add"});
    const std::string told = error == EIO ? " failed 5" : " no access 13";
    EXPECT_EQ(recorder.take(),
              (Strings{"unavailable " + node(0) + told, "create error " + node(0)}));
  }
  ASSERT_EQ(log.size(), 3U);
  EXPECT_NE(log[1].find("Input/output error"), std::string::npos) << log[1];
  EXPECT_EQ(log[1].find("70-hidflash.rules"), std::string::npos) << log[1];
  EXPECT_NE(log[2].find("Permission denied"), std::string::npos) << log[2];

  // RetryCreate: the node is tried once more at once; here it then opens.
  fake::removeNode(node(0));
  fake::addNode(fake::Node(node(2), 0xFF4D, 0xF521).failOpen(EIO, 1));
  recorder.retry = true;
  notice({"remove", "add"});
  EXPECT_EQ(recorder.take(), (Strings{"unavailable " + node(2) + " failed 5",
                                      "create error " + node(2), "arrival " + node(2), "change"}));
  ASSERT_EQ(log.size(), 4U);

  // A handler that always asks for a retry cannot hang the refresh.
  fake::addNode(fake::Node(node(3), 0xFF4D, 0xF521).failOpen(EBUSY, -1));
  notice({"add"});
  const Strings events = recorder.take();
  EXPECT_EQ(std::count(events.begin(), events.end(), "create error " + node(3)), 3);
  EXPECT_EQ(std::count(events.begin(), events.end(), "unavailable " + node(3) + " failed 16"), 1);
  EXPECT_TRUE(events.empty() || events.back() != "change");  // nothing changed
}

TEST_F(Controller, FeatureTransfersMapIoctlResults) {
  int sendResult = 0;
  int getResult = 0;
  std::uint8_t idSeen = 0xEE;
  fake::addNode(fake::Node(node(0), 0xFF4D, 0xF521)
                    .answer([&](const std::uint8_t*, std::size_t) { return sendResult; },
                            [&](std::uint8_t* data, std::size_t length) {
                              idSeen = data[0];
                              for (std::size_t i = 1; i < length; ++i)
                                data[i] = static_cast<std::uint8_t>(i);
                              return getResult;
                            }));
  fake::addNode(fake::Node{node(1), 0x046D, 0xC077});
  // No sysfs entry: the descriptor comes from HIDIOCGRDESC on the open node.
  fake::addNode(fake::Node(node(2), 0xFF4D, 0xF521).ioctlDescriptor(kInstrumentDescriptor));
  describe(0, kInstrumentDescriptor);
  create(options());
  startAndDrain();
  const HidDevicePtr instrument = recorder.devices.at(node(0));
  EXPECT_EQ(instrument->featureReportLength(), 25U);
  EXPECT_EQ(instrument->attributes().vendorId, 0xFF4D);
  EXPECT_EQ(instrument->attributes().productId, 0xF521);
  EXPECT_EQ(recorder.devices.at(node(1))->featureReportLength(), 0U);  // no descriptor found
  EXPECT_EQ(recorder.devices.at(node(2))->featureReportLength(), 25U);

  struct Case {
    int result;  // what the ioctl returns for a 25-byte report (-1: fails)
    bool ok;
  };
  for (const Case c : {Case{-1, false}, Case{0, false}, Case{24, false}, Case{25, true}}) {
    SCOPED_TRACE(c.result);
    sendResult = c.result;
    getResult = c.result;
    Bytes out(25, 0x5A);
    out[0] = 0;
    EXPECT_EQ(instrument->setFeature(out), c.ok);
    EXPECT_EQ(fake::lastSent(), out);
    Bytes in(25, 0);
    in[0] = 7;
    EXPECT_EQ(instrument->getFeature(in), c.ok);
    EXPECT_EQ(idSeen, 7);  // byte 0 names the report to read
    if (c.ok) {
      EXPECT_EQ(in[24], 24);
    }
  }
  // Each failure says what failed and why, once per cause.
  const std::string prefix = "hidflash: " + node(0) + ": ";
  EXPECT_EQ(log, (Strings{prefix + "sending a feature report failed: Broken pipe",
                          prefix + "reading a feature report failed: Broken pipe",
                          prefix + "sending a feature report failed: 0 of 25 bytes",
                          prefix + "reading a feature report failed: 0 of 25 bytes",
                          prefix + "sending a feature report failed: 24 of 25 bytes",
                          prefix + "reading a feature report failed: 24 of 25 bytes"}));
  sendResult = -1;
  Bytes out(25, 0);
  EXPECT_FALSE(instrument->setFeature(out));
  EXPECT_FALSE(instrument->setFeature(out));
  EXPECT_EQ(log.size(), 7U);
}

// The developer log (category hidflash.hid): off by default; when on, every
// transfer in the form of a simulated run's trace, failures with their errno.
TEST_F(Controller, DeveloperLogWritesEveryTransferLikeATrace) {
  int result = -1;
  fake::addNode(fake::Node(node(0), 0xFF4D, 0xF521)
                    .answer([&](const std::uint8_t*, std::size_t) { return result; },
                            [&](std::uint8_t* data, std::size_t length) {
                              for (std::size_t i = 1; i < length; ++i) data[i] = 0xA5;
                              return result;
                            }));
  describe(0, kInstrumentDescriptor);
  create(options());
  startAndDrain();
  const HidDevicePtr instrument = recorder.devices.at(node(0));

  static Strings* lines = nullptr;
  Strings captured;
  lines = &captured;
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext& context, const QString& text) {
        if (std::strcmp(context.category, "hidflash.hid") == 0) {
          lines->push_back(text.toStdString());
        }
      });
  const auto transfers = [&] {
    Bytes out(25, 0x11);
    out[0] = 0;
    instrument->setFeature(out);
    Bytes in(25, 0);
    instrument->getFeature(in);
  };
  transfers();  // off by default: nothing
  QLoggingCategory::setFilterRules("hidflash.hid.debug=true");
  transfers();
  result = 25;
  transfers();
  QLoggingCategory::setFilterRules("");
  qInstallMessageHandler(previous);

  std::string out = "00";
  std::string in = "00";
  for (int i = 0; i < 24; ++i) {
    out += " 11";
    in += " A5";
  }
  const Strings expected = {"SET " + out + " FAIL (Broken pipe, errno 32)",
                            "GET FAIL not received (Broken pipe, errno 32)", "SET " + out,
                            "GET " + in};
  ASSERT_EQ(captured.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::size_t space = captured[i].find(' ');
    ASSERT_NE(space, std::string::npos);
    EXPECT_TRUE(std::all_of(captured[i].begin(), captured[i].begin() + static_cast<long>(space),
                            [](char c) { return std::isdigit(c) != 0 || c == '.'; }))
        << captured[i];
    EXPECT_EQ(captured[i].substr(space + 1), expected[i]);
  }
}

// Most hidraw nodes belong to root (keyboards, mice), and none but the
// instrument's is the tool's business: those are listed by their udev
// identifiers and never opened. Only the instrument's node is opened, and
// only its failure is worth an error event and the hint about the udev rule.
TEST_F(Controller, OnlyTheInstrumentsNodeIsOpenedAndItsFailureTold) {
  struct Case {
    std::uint16_t vendorId;
    std::uint16_t productId;
    int error;    // what open(2) of the node would fail with
    bool opened;  // the instrument: opened, and its failure told
    bool hint;    // the udev rule hint in that line
  };
  const Case cases[] = {
      {0xFF4D, 0xF521, EACCES, true, true},   {0xFF4D, 0xF521, EPERM, true, true},
      {0xFF4D, 0xF521, ENXIO, true, false},   {0x046D, 0xC077, EACCES, false, false},
      {0xFF4D, 0x0001, EACCES, false, false}, {0x0001, 0xF521, EPERM, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.vendorId) + ":" + std::to_string(c.productId) + " errno " +
                 std::to_string(c.error));
    fake::reset();
    log.clear();
    fake::addNode(fake::Node(node(0), c.vendorId, c.productId).failOpen(c.error, -1));
    create(options());
    startAndDrain();
    const Strings told{
        "unavailable " + node(0) + (c.hint ? " no access " : " failed ") + std::to_string(c.error),
        "create error " + node(0), "change"};
    const Strings listed{"arrival " + node(0), "change"};
    EXPECT_EQ(recorder.take(), c.opened ? told : listed);
    EXPECT_EQ(fake::opens(node(0)), c.opened ? 1 : 0);
    ASSERT_EQ(log.size(), c.opened ? 1U : 0U);
    if (c.opened) {
      EXPECT_NE(log[0].find(std::strerror(c.error)), std::string::npos) << log[0];
      EXPECT_EQ(log[0].find("70-hidflash.rules") != std::string::npos, c.hint) << log[0];
    }
    // Quietly so at every refresh.
    notice({"add"});
    EXPECT_EQ(recorder.take(), c.opened ? Strings{"create error " + node(0)} : Strings());
    EXPECT_EQ(log.size(), c.opened ? 1U : 0U);
    int visited = 0;
    controller->enumerate([&](const HidDevicePtr&, int) { return ++visited, true; });
    EXPECT_EQ(visited, c.opened ? 0 : 1);
    EXPECT_EQ(fake::opens(node(0)), c.opened ? 2 : 0);
    recorder.devices.clear();
  }

  // The instrument's node, once open, stays open; the others never are.
  fake::reset();
  fake::addNode(fake::Node{node(0), 0x046D, 0xC077});
  fake::addNode(fake::Node{node(1), 0xFF4D, 0xF521});
  fake::addNode(fake::Node{node(2), 0x1234, 0x0001});
  create(options());
  startAndDrain();
  EXPECT_EQ(recorder.take(),
            (Strings{"arrival " + node(0), "arrival " + node(1), "arrival " + node(2), "change"}));
  EXPECT_EQ(fake::opens(node(0)) + fake::opens(node(2)), 0);
  EXPECT_EQ(fake::openHandles(node(1)), 1);
  // A device never opened fails its transfers without touching anything.
  Bytes report(25, 0);
  EXPECT_FALSE(recorder.devices.at(node(0))->setFeature(report));
  EXPECT_FALSE(controller->checkOut(recorder.devices.at(node(0))));
  EXPECT_EQ(fake::opens(node(0)), 0);
}

// Two copies of the tool and one instrument: the node's lock decides which
// copy has it. The other one says so in its window, writes nothing, and takes
// the instrument once the first copy lets go.
TEST_F(Controller, InstrumentClaimedByAnotherCopyIsLeftAloneUntilFree) {
  sim::VirtualLoop loop;
  auto instrument = std::make_shared<sim::Instrument>(
      sim::InstrumentConfig{}, [&loop] { return loop.now(); }, nullptr);
  fake::addNode(
      fake::Node(node(0), 0xFF4D, 0xF521)
          .answer(
              [instrument](const std::uint8_t* data, std::size_t length) {
                return instrument->setFeature({data, length}) ? static_cast<int>(length) : -1;
              },
              [instrument](std::uint8_t* data, std::size_t length) {
                return instrument->getFeature({data, length}) ? static_cast<int>(length) : -1;
              }));
  describe(0, kInstrumentDescriptor);
  create(options());
  startAndDrain();
  EXPECT_EQ(recorder.take(), (Strings{"arrival " + node(0), "change"}));

  Strings secondLog;
  LinuxHidOptions o = options();
  o.log = [&](const std::string& line) { secondLog.push_back(line); };
  o.claimRetryMs = 10;
  LinuxHidController second(std::move(o));
  sim::RecordingView view(loop.trace());
  auto tool = std::make_unique<Tool>(loop, second, view);
  tool->FormCreate();
  second.start();
  // The lock is looked at again and again; the window is told once.
  ASSERT_TRUE(waitFor([] { return fake::opens(node(0)) >= 5; }));
  const auto told = [&] {
    return std::count(view.state().log.begin(), view.state().log.end(), texts::kDeviceInUse);
  };
  EXPECT_EQ(told(), 1);
  EXPECT_EQ(view.state().log.size(), 1U);
  ASSERT_EQ(secondLog.size(), 1U);
  EXPECT_NE(secondLog[0].find("another copy of hidflash"), std::string::npos) << secondLog[0];
  tool->Timer1Timer();
  EXPECT_EQ(view.state().label1, texts::kConnectDevice);
  EXPECT_FALSE(view.state().b1Enabled);
  EXPECT_TRUE(instrument->transfers().empty());
  EXPECT_EQ(fake::openHandles(node(0)), 1);  // the first copy's alone

  // The first copy ends: the second takes the instrument without a replug.
  recorder.devices.clear();
  controller.reset();
  ASSERT_TRUE(waitFor([&] { return tool->currentDevice() != nullptr; }));
  tool->Timer1Timer();
  EXPECT_TRUE(view.state().b1Enabled);
  EXPECT_FALSE(instrument->transfers().empty());
  EXPECT_EQ(told(), 1);
  tool.reset();
}

TEST_F(Controller, ClaimedDeviceDeliversInputReportsOneAtATime) {
  // Two instruments (only the instrument's nodes are opened), the second
  // with a descriptor that uses report IDs.
  fake::addNode(fake::Node{node(0), 0xFF4D, 0xF521});
  fake::addNode(fake::Node{node(1), 0xFF4D, 0xF521});
  describe(0, kInstrumentDescriptor);
  describe(1, kReportIdDescriptor);
  create(options());
  startAndDrain();
  recorder.take();
  const HidDevicePtr plain = recorder.devices.at(node(0));
  const HidDevicePtr numbered = recorder.devices.at(node(1));

  // Not claimed: no reader, so no second handle.
  EXPECT_EQ(fake::openHandles(node(0)), 1);
  EXPECT_TRUE(controller->checkOut(plain));
  EXPECT_TRUE(controller->checkOut(plain));  // claiming again does nothing
  EXPECT_EQ(fake::openHandles(node(0)), 2);
  EXPECT_TRUE(controller->checkOut(numbered));
  ASSERT_TRUE(waitFor([] { return fake::readers(node(0)) == 1 && fake::readers(node(1)) == 1; }));

  // While the first report is handled, the second is still unread: the
  // reader waits for the handler before it reads on.
  std::vector<std::size_t> pendingWhileHandled;
  recorder.onData = [&] { pendingWhileHandled.push_back(fake::pendingInput(node(0))); };
  fake::inputReport(node(0), {1, 2, 3});
  fake::inputReport(node(0), {4, 5});
  ASSERT_TRUE(waitFor([&] { return recorder.events.size() == 2; }));
  EXPECT_EQ(recorder.take(),
            (Strings{"data " + node(0) + " 0 010203", "data " + node(0) + " 0 0405"}));
  EXPECT_EQ(pendingWhileHandled, (std::vector<std::size_t>{1, 0}));

  // With report IDs the first byte is the ID.
  fake::inputReport(node(1), {3, 0xAA, 0xBB, 0xCC, 0xDD});
  ASSERT_TRUE(waitFor([&] { return recorder.events.size() == 1; }));
  EXPECT_EQ(recorder.take(), Strings{"data " + node(1) + " 3 aabbccdd"});
}

TEST_F(Controller, VanishedDeviceStaysAliveAndItsTransfersFail) {
  fake::addNode(
      fake::Node(node(0), 0xFF4D, 0xF521)
          .answer([](const std::uint8_t*, std::size_t length) { return static_cast<int>(length); },
                  [](std::uint8_t*, std::size_t length) { return static_cast<int>(length); }));
  create(options());
  startAndDrain();
  recorder.take();
  const HidDevicePtr device = recorder.devices.at(node(0));
  ASSERT_TRUE(controller->checkOut(device));
  ASSERT_TRUE(waitFor([] { return fake::readers(node(0)) == 1; }));
  Bytes report(25, 0);
  EXPECT_TRUE(device->getFeature(report));

  // The node goes away while its reader is reading.
  fake::removeNode(node(0));
  notice({"remove"});
  EXPECT_EQ(recorder.take(), (Strings{"removal " + node(0), "change"}));
  EXPECT_EQ(fake::openHandles(node(0)), 0);
  EXPECT_FALSE(device->getFeature(report));
  EXPECT_FALSE(device->setFeature(report));
  EXPECT_EQ(device->path(), node(0));
  EXPECT_FALSE(controller->checkOut(device));
}

// A transfer the instrument does not answer: the UI thread serves the
// application's other events meanwhile (here a queued call that lets the
// transfer end), but no timer tick and no call for the tool reaches it
// before the transfer returns. A close asked for meanwhile makes the next
// transfers fail at once, and runs once the handler is done.
TEST_F(Controller, BlockedTransferServesTheWindowButHoldsTheToolsEventsBack) {
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
  int gets = 0;
  fake::addNode(
      fake::Node(node(0), 0xFF4D, 0xF521)
          .answer([](const std::uint8_t*, std::size_t length) { return static_cast<int>(length); },
                  [&](std::uint8_t*, std::size_t length) {
                    std::unique_lock hold(lock);
                    ++gets;
                    // Never released: the UI thread served nothing.
                    if (!changed.wait_for(hold, std::chrono::seconds(20),
                                          [&] { return released; })) {
                      return -ETIMEDOUT;
                    }
                    return static_cast<int>(length);
                  }));
  create(options());
  startAndDrain();
  const HidDevicePtr device = recorder.devices.at(node(0));
  {
    std::lock_guard hold(lock);
    released = true;  // the first transfer answers at once
  }
  Bytes report(25, 0);
  ASSERT_TRUE(device->getFeature(report));
  released = false;

  int ticks = 0;
  QTimer timer;
  timer.setInterval(0);
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start();
  int toolCalls = 0;
  int closes = 0;
  postToTool(qApp, [&] { ++toolCalls; });
  int ticksSeen = -1;
  int toolCallsSeen = -1;
  bool inFlightSeen = false;
  QMetaObject::invokeMethod(
      qApp,
      [&] {
        ticksSeen = ticks;
        toolCallsSeen = toolCalls;
        inFlightSeen = transferInFlight();
        requestCloseAfterTransfer([&] { ++closes; });
        std::lock_guard hold(lock);
        released = true;
        changed.notify_all();
      },
      Qt::QueuedConnection);
  EXPECT_TRUE(device->getFeature(report));
  EXPECT_EQ(ticksSeen, 0);
  EXPECT_EQ(toolCallsSeen, 0);
  EXPECT_TRUE(inFlightSeen);
  EXPECT_EQ(ticks, 0);
  EXPECT_EQ(toolCalls, 0);

  // The close is pending: the handler's next transfers fail without I/O.
  EXPECT_FALSE(device->getFeature(report));
  EXPECT_FALSE(device->setFeature(report));
  EXPECT_EQ(gets, 2);
  EXPECT_EQ(closes, 0);

  ASSERT_TRUE(waitFor([&] { return closes == 1 && toolCalls == 1 && ticks > 0; }));
  timer.stop();
  EXPECT_TRUE(device->getFeature(report));
  EXPECT_EQ(gets, 3);
}

// A transfer that outlasts the quick wait and then ends with nothing else
// happening: the window, asleep in its loop, must be woken by the end of the
// transfer itself.
TEST_F(Controller, ATransferEndingWhileTheWindowSleepsWakesIt) {
  std::mutex lock;
  std::condition_variable changed;
  bool inLoop = false;
  bool released = false;
  fake::addNode(
      fake::Node(node(0), 0xFF4D, 0xF521)
          .answer([](const std::uint8_t*, std::size_t length) { return static_cast<int>(length); },
                  [&](std::uint8_t*, std::size_t length) {
                    std::unique_lock hold(lock);
                    changed.wait(hold, [&] { return released; });
                    return static_cast<int>(length);
                  }));
  create(options());
  startAndDrain();
  const HidDevicePtr device = recorder.devices.at(node(0));

  // Runs in the transfer's loop, proving the window waits there.
  QMetaObject::invokeMethod(
      qApp,
      [&] {
        std::lock_guard hold(lock);
        inLoop = true;
        changed.notify_all();
      },
      Qt::QueuedConnection);
  std::atomic<bool> rescued{false};
  std::thread instrument([&] {
    std::unique_lock hold(lock);
    changed.wait(hold, [&] { return inLoop; });
    hold.unlock();
    // Time for the window to go back to sleep after the call above; the
    // answer is right however soon the release comes.
    std::this_thread::sleep_for(100ms);
    hold.lock();
    released = true;
    changed.notify_all();
    hold.unlock();
    // Should the end of the transfer not wake the window, it would sleep
    // until some other event: give it one after a long while, so the test
    // fails instead of hanging.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!rescued && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    if (!rescued) {
      rescued = true;
      QMetaObject::invokeMethod(
          qApp, [] {}, Qt::QueuedConnection);
    }
  });
  Bytes report(25, 0);
  const bool answered = device->getFeature(report);
  const bool wokenByAnotherEvent = rescued.exchange(true);
  instrument.join();
  EXPECT_TRUE(answered);
  EXPECT_FALSE(wokenByAnotherEvent);
}

TEST_F(Controller, DestroyedWhileAReaderWaitsForTheUiThread) {
  fake::addNode(fake::Node{node(0), 0xFF4D, 0xF521});
  create(options());
  startAndDrain();
  recorder.take();
  HidDevicePtr device = recorder.devices.at(node(0));
  ASSERT_TRUE(controller->checkOut(device));
  ASSERT_TRUE(waitFor([] { return fake::readers(node(0)) == 1; }));
  fake::inputReport(node(0), {1});
  // The reader has taken the report and waits; the UI thread does not run it.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (fake::pendingInput(node(0)) != 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(fake::pendingInput(node(0)), 0U);

  controller.reset();  // must return: the reader stops instead of waiting
  drain();
  EXPECT_TRUE(recorder.take().empty());
  // The tool's reference outlives the controller; the libraries stay loaded
  // until it goes.
  EXPECT_EQ(fake::openHandles(node(0)), 1);
  EXPECT_EQ(fake::initialised(), 1);
  recorder.devices.clear();
  device.reset();
  EXPECT_EQ(fake::openHandles(node(0)), 0);
  EXPECT_EQ(fake::initialised(), 0);
}

// The whole tool on this back end: the simulated instrument answers the
// feature reports the fake hidraw node receives.
TEST_F(Controller, ToolFindsPollsAndLosesTheInstrument) {
  sim::VirtualLoop loop;
  auto instrument = std::make_shared<sim::Instrument>(
      sim::InstrumentConfig{}, [&loop] { return loop.now(); }, nullptr);
  fake::addNode(
      fake::Node(node(4), 0xFF4D, 0xF521)
          .answer(
              [instrument](const std::uint8_t* data, std::size_t length) {
                return instrument->setFeature({data, length}) ? static_cast<int>(length) : -1;
              },
              [instrument](std::uint8_t* data, std::size_t length) {
                return instrument->getFeature({data, length}) ? static_cast<int>(length) : -1;
              }));
  describe(4, kInstrumentDescriptor);
  create(options());
  sim::RecordingView view(loop.trace());
  Tool tool(loop, *controller, view);
  tool.FormCreate();
  startAndDrain();
  const std::string connected = std::string(texts::kModelPrefix) + std::string(texts::kModel) +
                                std::string(texts::kConnectedSuffix);
  EXPECT_NE(std::find(view.state().log.begin(), view.state().log.end(), connected),
            view.state().log.end());
  EXPECT_EQ(fake::openHandles(node(4)), 2);  // claimed: the reader has its own handle

  tool.Timer1Timer();
  EXPECT_EQ(view.state().e1, "21BA43DC65FE1032547698A9");
  EXPECT_TRUE(view.state().b1Enabled);
  EXPECT_FALSE(instrument->transfers().empty());

  fake::removeNode(node(4));
  notice({"remove"});
  const std::string disconnected = std::string(texts::kModelPrefix) + std::string(texts::kModel) +
                                   std::string(texts::kDisconnectedSuffix);
  EXPECT_EQ(view.state().log.back(), disconnected);
  tool.Timer1Timer();
  EXPECT_EQ(view.state().label1, texts::kConnectDevice);
}

}  // namespace
}  // namespace hidflash::lin
