// The sleep inhibitor and the launcher-entry progress against real D-Bus
// daemons: a private "system" bus with python3-dbusmock's logind, and a
// private session bus with a listener for the launcher-entry signal. Updates
// run in virtual time against the simulated instrument; between steps the
// test handles Qt events until the buses have answered.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <memory>

#include "gui_test_util.h"
#include "platform/linux/power_inhibitor.h"
#include "platform/linux/taskbar_progress.h"
#include "protocol/commands.h"
#include "tests/desktop_rig.h"

namespace hidflash::lin {
namespace {

using sim::Fault;
using sim::FaultKind;
using sim::Micros;
using testing::waitUntil;

// Debian's python3 with its dbusmock module (a python of one's own may lack it).
constexpr auto kPython = "/usr/bin/python3";

// A private bus daemon, ended with the test suite.
class PrivateBus {
 public:
  PrivateBus() {
    daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
    if (!daemon_.waitForStarted()) return;
    waitUntil([this] { return daemon_.canReadLine(); }, std::chrono::seconds(20));
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~PrivateBus() {
    daemon_.kill();
    daemon_.waitForFinished();
  }
  [[nodiscard]] const QString& address() const { return address_; }

 private:
  QProcess daemon_;
  QString address_;
};

// The buses, the mock logind and a connection of the test to each bus.
struct Buses {
  Buses() {
    if (system.address().isEmpty() || session.address().isEmpty()) return;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", system.address());
    logind.setProcessEnvironment(env);
    logind.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    logind.start(kPython, {"-m", "dbusmock", "--system", "--template", "logind"});
    if (!logind.waitForStarted()) return;
    systemBus = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(system.address(), "test-system"));
    sessionBus = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(session.address(), "test-session"));
    ready = systemBus->isConnected() && sessionBus->isConnected() && waitUntil([this] {
              return systemBus->interface()->isServiceRegistered("org.freedesktop.login1").value();
            });
  }
  ~Buses() {
    logind.kill();
    logind.waitForFinished();
    systemBus.reset();
    sessionBus.reset();
    QDBusConnection::disconnectFromBus("test-system");
    QDBusConnection::disconnectFromBus("test-session");
  }

  // The inhibitors logind holds now, as "what|who|why|mode".
  QStringList inhibitors() const {
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "ListInhibitors");
    const QDBusMessage reply = systemBus->call(call);
    QStringList out;
    if (reply.type() != QDBusMessage::ReplyMessage) return {"error: " + reply.errorMessage()};
    const auto arg = reply.arguments().at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
      QString what, who, why, mode;
      uint uid = 0, pid = 0;
      arg.beginStructure();
      arg >> what >> who >> why >> mode >> uid >> pid;
      arg.endStructure();
      out << QStringList{what, who, why, mode}.join('|');
    }
    arg.endArray();
    return out;
  }
  // Handles events until logind holds `count` inhibitors.
  bool inhibitorsBecome(qsizetype count) const {
    return waitUntil([&] { return inhibitors().size() == count; });
  }

  PrivateBus system;
  PrivateBus session;
  QProcess logind;
  std::unique_ptr<QDBusConnection> systemBus;
  std::unique_ptr<QDBusConnection> sessionBus;
  bool ready = false;
};

const QString kOurInhibitor = "sleep:idle|hidflash|Firmware update in progress|block";

// Collects the launcher-entry signals of the session bus.
class LauncherListener : public QObject {
  Q_OBJECT
 public:
  explicit LauncherListener(QDBusConnection& bus) {
    connected = bus.connect(QString(), QString(), LauncherEntryProgress::kInterface, "Update", this,
                            SLOT(onUpdate(QString, QVariantMap)));
  }
  struct Update {
    QString uri;
    QVariantMap properties;
  };
  std::vector<Update> updates;
  bool connected = false;

 public Q_SLOTS:
  void onUpdate(const QString& uri, const QVariantMap& properties) {
    updates.push_back({uri, properties});
  }
};

class DesktopBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { buses = new Buses; }
  static void TearDownTestSuite() {
    delete buses;
    buses = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(buses->ready) << "no private bus or mock logind";
    ASSERT_TRUE(buses->inhibitorsBecome(0));
  }
  static Buses* buses;
};
Buses* DesktopBus::buses = nullptr;

// The tool with the real logind inhibitor and launcher entry on the private
// buses, in virtual time.
struct BusRig {
  explicit BusRig(const Buses& buses)
      : inhibitor(buses.system.address()), launcher(buses.session.address()) {}
  LogindInhibitor inhibitor;
  LauncherEntryProgress launcher;
  hidflash::testing::DesktopRig rig{&inhibitor, &launcher};
};

TEST_F(DesktopBus, InhibitorTakenAtTheStartHeldAcrossBlocksAndReleasedOnCompletion) {
  BusRig r(*buses);
  LauncherListener listener(*buses->sessionBus);
  ASSERT_TRUE(listener.connected);
  r.rig.start();
  r.rig.loop.runFor(Micros(1'500'000));
  EXPECT_TRUE(buses->inhibitors().isEmpty()) << "polling takes nothing";

  ASSERT_TRUE(r.rig.pressB1());
  ASSERT_TRUE(waitUntil([&] { return r.inhibitor.held(); }));
  EXPECT_EQ(buses->inhibitors(), QStringList{kOurInhibitor});

  r.rig.loop.runFor(Micros(5'000'000));
  EXPECT_GT(r.rig.instrument->blocksWritten(), 300U);
  EXPECT_TRUE(r.inhibitor.held());
  EXPECT_EQ(buses->inhibitors(), QStringList{kOurInhibitor});

  ASSERT_TRUE(r.rig.runToEnd());
  EXPECT_TRUE(r.rig.instrument->areaMatchesImage());
  EXPECT_FALSE(r.inhibitor.held());
  EXPECT_TRUE(buses->inhibitorsBecome(0));

  // The launcher entry: progress from the start, rising, at most four a
  // second of the update's virtual time, then hidden.
  ASSERT_TRUE(waitUntil([&] {
    return !listener.updates.empty() &&
           !listener.updates.back().properties.value("progress-visible").toBool();
  }));
  const auto& updates = listener.updates;
  ASSERT_GE(updates.size(), 10U);
  double last = -1;
  for (std::size_t i = 0; i + 1 < updates.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(updates[i].uri, "application://hidflash.desktop");
    EXPECT_TRUE(updates[i].properties.value("progress-visible").toBool());
    const double progress = updates[i].properties.value("progress").toDouble();
    EXPECT_GE(progress, last);
    EXPECT_LE(progress, 1.0);
    last = progress;
  }
  EXPECT_EQ(updates.front().properties.value("progress").toDouble(), 0.0);
  EXPECT_GT(last, 0.9);
  const double seconds = static_cast<double>(r.rig.loop.now().count()) / 1e6;
  EXPECT_LE(static_cast<double>(updates.size()), seconds * 4 + 2);
  EXPECT_FALSE(updates.back().properties.contains("urgent"));
}

// Each stop gives the inhibitor back at once and hides the progress; a stop
// on a fault also marks the launcher entry urgent.
TEST_F(DesktopBus, EveryStopReleasesTheInhibitor) {
  struct Case {
    const char* name;
    std::function<void(hidflash::testing::DesktopRig&)> stop;  // 2 s into the update
    bool urgent = true;
  };
  const Case cases[] = {
      {"checksum mismatch", nullptr},
      {"unplugged", [](auto& rig) { rig.hid.unplug(rig.instrument); }},
      {"window closed", [](auto& rig) { rig.tool.FormClose(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BusRig r(*buses);
    LauncherListener listener(*buses->sessionBus);
    r.rig.keepBoxesOpen(Micros(60'000'000));
    if (!c.stop) {
      r.rig.instrument->addFault(Fault{FaultKind::WrongChecksum, cmdWriteBlock, 150, 1, 0});
    }
    r.rig.start();
    ASSERT_TRUE(r.rig.pressB1());
    ASSERT_TRUE(waitUntil([&] { return r.inhibitor.held(); }));
    ASSERT_TRUE(buses->inhibitorsBecome(1));
    // Looked at 4 s into the update: after the stop, and inside the
    // checksum's box, which stays open.
    auto looked = r.rig.lookAt(Micros(4'000'000), [&] {
      EXPECT_FALSE(r.inhibitor.held());
      EXPECT_TRUE(buses->inhibitorsBecome(0));
      EXPECT_TRUE(waitUntil([&] {
        return !listener.updates.empty() &&
               !listener.updates.back().properties.value("progress-visible").toBool();
      }));
      EXPECT_EQ(listener.updates.back().properties.value("urgent").toBool(), c.urgent);
    });
    if (c.stop) {
      r.rig.loop.runFor(Micros(2'000'000));
      c.stop(r.rig);
    }
    r.rig.loop.runFor(Micros(6'000'000));
    EXPECT_TRUE(*looked);
    EXPECT_LT(r.rig.instrument->blocksWritten(), kBlockCount);
    EXPECT_EQ(buses->inhibitors().size(), 0);
  }
}

// A block's write-error box keeps the update waiting: the inhibitor stays
// with logind while it is open, and the update completes after it.
TEST_F(DesktopBus, InhibitorHeldWhileABoxIsOpen) {
  BusRig r(*buses);
  r.rig.keepBoxesOpen(Micros(10'000'000));
  // Every command answers status 0, so the exchange checks the echo.
  r.rig.instrument->config().setAllStatus(sim::Status::Zero);
  r.rig.instrument->addFault(Fault{FaultKind::WrongEcho, cmdWriteBlock, 100, 4, 0});
  r.rig.start();
  auto inBox = r.rig.lookAt(Micros(3'500'000), [&] {
    EXPECT_EQ(r.rig.loop.boxesOpen(), 1);
    EXPECT_TRUE(waitUntil([&] { return r.inhibitor.held(); }));
    EXPECT_EQ(buses->inhibitors(), QStringList{kOurInhibitor});
  });
  ASSERT_TRUE(r.rig.pressB1());
  ASSERT_TRUE(r.rig.runToEnd());
  EXPECT_TRUE(*inBox);
  EXPECT_TRUE(r.rig.instrument->areaMatchesImage());
  EXPECT_FALSE(r.inhibitor.held());
  EXPECT_TRUE(buses->inhibitorsBecome(0));
}

// An update that ends before logind answers gives the inhibitor back as soon
// as it arrives.
TEST_F(DesktopBus, InhibitorArrivingAfterTheEndIsGivenBack) {
  LogindInhibitor inhibitor(buses->system.address());
  inhibitor.acquire();
  EXPECT_TRUE(inhibitor.pending());
  inhibitor.release();
  ASSERT_TRUE(waitUntil([&] { return !inhibitor.pending(); }));
  EXPECT_FALSE(inhibitor.held());
  EXPECT_TRUE(buses->inhibitorsBecome(0));
}

// Messages of the "hidflash.power" category while it lives.
class PowerMessages {
 public:
  PowerMessages() {
    instance = this;
    previous_ = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& text) {
          if (QString(context.category) == "hidflash.power" && type == QtWarningMsg) {
            instance->warnings << text;
          }
        });
  }
  ~PowerMessages() {
    qInstallMessageHandler(previous_);
    instance = nullptr;
  }
  QStringList warnings;

 private:
  static inline PowerMessages* instance = nullptr;
  QtMessageHandler previous_;
};

// Without logind, or without a bus, updates go on without an inhibitor and
// the tool says so once.
TEST_F(DesktopBus, NoLogindOrNoBusIsSaidOnceAndTheUpdateGoesOn) {
  struct Case {
    const char* name;
    QString address;
    const char* says;
  };
  const Case cases[] = {
      {"no logind on the bus", buses->session.address(), "logind gave no inhibitor"},
      {"no bus", "unix:path=/nonexistent/hidflash-test-bus", "no system bus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PowerMessages messages;
    LogindInhibitor inhibitor(c.address);
    LauncherEntryProgress launcher(buses->session.address());
    hidflash::testing::DesktopRig rig(&inhibitor, &launcher);
    rig.start();
    for (int update = 0; update < 2; ++update) {
      ASSERT_TRUE(rig.pressB1());
      waitUntil([&] { return !inhibitor.pending(); });
      EXPECT_FALSE(inhibitor.held());
      rig.loop.runFor(Micros(3'000'000));
      // Unplugged and plugged back: this update ends, the next can start.
      rig.hid.unplug(rig.instrument);
      rig.loop.runFor(Micros(1'000'000));
      rig.hid.plug(rig.instrument);
    }
    EXPECT_GT(rig.instrument->blocksWritten(), 100U);
    ASSERT_EQ(messages.warnings.size(), 1) << messages.warnings.join('\n').toStdString();
    EXPECT_TRUE(messages.warnings.front().contains(c.says))
        << messages.warnings.front().toStdString();
  }
}

// The demo through the environment's buses, as the tool finds them: its log
// says when the inhibitor was taken and released, and the launcher entry
// followed the update.
TEST_F(DesktopBus, DemoLogsTheInhibitorAndShowsProgress) {
  LauncherListener listener(*buses->sessionBus);
  QProcess demo;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("DBUS_SYSTEM_BUS_ADDRESS", buses->system.address());
  env.insert("DBUS_SESSION_BUS_ADDRESS", buses->session.address());
  demo.setProcessEnvironment(env);
  QTemporaryDir dir;
  demo.start(QStringLiteral(HIDFLASH_DEMO_BINARY),
             {"--auto", "--screenshot", dir.filePath("demo.png"), "--limit", "240"});
  ASSERT_TRUE(demo.waitForStarted());
  // The mock's list, seen while the demo runs.
  bool seenHeld = false;
  ASSERT_TRUE(waitUntil(
      [&] {
        if (!seenHeld) seenHeld = buses->inhibitors() == QStringList{kOurInhibitor};
        return demo.state() == QProcess::NotRunning;
      },
      std::chrono::seconds(280)));
  const QString err = QString::fromUtf8(demo.readAllStandardError());
  EXPECT_EQ(demo.exitCode(), 0) << err.toStdString();
  EXPECT_TRUE(seenHeld);
  const qsizetype taken = err.indexOf("hidflash.power: sleep inhibitor taken");
  const qsizetype released = err.indexOf("hidflash.power: sleep inhibitor released");
  EXPECT_GE(taken, 0) << err.toStdString();
  EXPECT_GT(released, taken) << err.toStdString();
  EXPECT_EQ(err.count("sleep inhibitor taken"), 1);
  EXPECT_TRUE(buses->inhibitorsBecome(0));
  ASSERT_TRUE(waitUntil([&] { return listener.updates.size() >= 2; }));
  EXPECT_TRUE(listener.updates.front().properties.value("progress-visible").toBool());
  EXPECT_FALSE(listener.updates.back().properties.value("progress-visible").toBool());
}

}  // namespace
}  // namespace hidflash::lin

#include "desktop_bus_test.moc"
