// The demo: its full update through the real Qt event loop (hidflash-demo
// runs unattended as a child process, presses B1, waits for the end of the
// update, saves a screenshot and writes the operator log), and its panel that
// plugs and unplugs the simulated instrument.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>

#include "gui_test_util.h"
#include "platform/linux/app_shell.h"
#include "platform/linux/demo/demo_panel.h"
#include "texts/texts.h"

namespace hidflash::lin {
namespace {

// The demo's own simulated controller, and the instrument behind the
// product's hidraw back end (--hidraw: its controller, devices and
// worker-thread transfers, with only the kernel and udev simulated).
class DemoUpdate : public ::testing::TestWithParam<const char*> {};

TEST_P(DemoUpdate, AutomaticRunDoesAFullUpdate) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString shot = dir.filePath("demo.png");

  QProcess demo;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  demo.setProcessEnvironment(env);
  demo.start(QStringLiteral(HIDFLASH_DEMO_BINARY),
             QStringList{"--auto", "--screenshot", shot, "--limit", "240"} +
                 QString(GetParam()).split(' ', Qt::SkipEmptyParts));
  ASSERT_TRUE(demo.waitForStarted());
  // Generous: the update takes seconds; the limit only ends a hang.
  ASSERT_TRUE(demo.waitForFinished(280 * 1000));
  const QString out = QString::fromUtf8(demo.readAllStandardOutput());
  const QString err = QString::fromUtf8(demo.readAllStandardError());

  EXPECT_EQ(demo.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(demo.exitCode(), 0) << out.toStdString() << err.toStdString();
  const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_EQ(lines.last(), testing::qs(texts::kUpdateDone));
  EXPECT_TRUE(lines.contains(testing::qs(texts::kEraseDone)));

  const QImage image(shot);
  ASSERT_FALSE(image.isNull()) << shot.toStdString();
  EXPECT_EQ(image.size() / image.devicePixelRatio(), QSize(567, 169));
  // The instrument holds the image: every block reached it.
  EXPECT_TRUE(err.contains("instrument area matches the image; blocks written 6656"))
      << err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(BackEnds, DemoUpdate, ::testing::Values("", "--hidraw"),
                         [](const auto& param) {
                           return *param.param == '\0' ? std::string("Simulated")
                                                       : std::string("Hidraw");
                         });

// The write error box at the first press: the automatic run keeps it open
// with no block written behind it, closes it, presses again and completes;
// the operator log goes to the --log file as well.
TEST(Demo, AutomaticRunThroughTheWriteErrorBox) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString logPath = dir.filePath("demo.log");

  QProcess demo;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  demo.setProcessEnvironment(env);
  demo.start(QStringLiteral(HIDFLASH_DEMO_BINARY),
             {"--auto", "--write-error-box", "--log", logPath, "--screenshot",
              dir.filePath("demo.png"), "--limit", "240"});
  ASSERT_TRUE(demo.waitForStarted());
  ASSERT_TRUE(demo.waitForFinished(280 * 1000));
  const QString out = QString::fromUtf8(demo.readAllStandardOutput());
  const QString err = QString::fromUtf8(demo.readAllStandardError());
  EXPECT_EQ(demo.exitCode(), 0) << out.toStdString() << err.toStdString();
  EXPECT_TRUE(out.contains("[box] " + testing::qs(texts::kWriteError))) << out.toStdString();

  QFile file(logPath);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << logPath.toStdString();
  const QStringList logged = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
  ASSERT_FALSE(logged.isEmpty());
  EXPECT_EQ(logged.last(), testing::qs(texts::kUpdateDone));
  // The same log on standard output, before the run's own lines.
  for (const QString& line : logged) EXPECT_TRUE(out.contains(line)) << line.toStdString();
}

TEST(Demo, UnknownOptionsAndHidrawWithoutAnUpdateAreRefused) {
  const QList<QStringList> refused = {
      {"--no-such-option"}, {"--hidraw", "--unplugged"}, {"--hidraw", "--startup"}};
  for (const QStringList& args : refused) {
    QProcess demo;
    demo.start(QStringLiteral(HIDFLASH_DEMO_BINARY), args);
    ASSERT_TRUE(demo.waitForFinished(30000));
    EXPECT_EQ(demo.exitCode(), 2) << args.join(' ').toStdString();
    EXPECT_TRUE(demo.readAllStandardError().contains("hidflash-demo"))
        << args.join(' ').toStdString();
  }
}

// The demo started with the instrument unplugged: the panel says so, and its
// button plugs the instrument in (the window then finds it) and out again.
TEST(DemoPanel, PlugsInAnInstrumentThatStartedUnplugged) {
  QObject postTarget;
  sim::SimHidController hid([&postTarget](std::function<void()> fn) {
    QMetaObject::invokeMethod(&postTarget, std::move(fn), Qt::QueuedConnection);
  });
  sim::InstrumentConfig config;
  demo::setReplyStyle(config, false);
  auto instrument = std::make_shared<sim::Instrument>(
      config, [] { return sim::Micros(0); }, nullptr);
  ToolWindow window(hid);
  window.tool().FormCreate();
  hid.start();
  demo::DemoPanel panel(hid, instrument);

  auto* plug = panel.findChild<QPushButton*>("plug");
  auto* state = panel.findChild<QLabel*>("state");
  auto* log = window.form().findChild<QListWidget*>("LB");
  auto* status = window.form().findChild<QLabel*>("Label1");
  ASSERT_TRUE(plug != nullptr && state != nullptr && log != nullptr && status != nullptr);
  const auto logHas = [log](std::string_view line) {
    return !log->findItems(testing::qs(line), Qt::MatchExactly).isEmpty();
  };
  const std::string model = std::string(texts::kModelPrefix) + std::string(texts::kModel);

  EXPECT_TRUE(
      testing::waitUntil([&] { return status->text() == testing::qs(texts::kConnectDevice); }));
  EXPECT_EQ(plug->text(), "Plug in");
  EXPECT_TRUE(state->text().startsWith("unplugged")) << state->text().toStdString();

  plug->click();
  EXPECT_TRUE(
      testing::waitUntil([&] { return logHas(model + std::string(texts::kConnectedSuffix)); }));
  EXPECT_TRUE(testing::waitUntil([&] {
    return status->text().startsWith(testing::qs(texts::kCurrentVersion));
  })) << status->text().toStdString();
  EXPECT_EQ(plug->text(), "Unplug");
  EXPECT_TRUE(state->text().startsWith("plugged in")) << state->text().toStdString();

  plug->click();
  EXPECT_TRUE(
      testing::waitUntil([&] { return logHas(model + std::string(texts::kDisconnectedSuffix)); }));
  EXPECT_EQ(plug->text(), "Plug in");
  EXPECT_TRUE(state->text().startsWith("unplugged")) << state->text().toStdString();
}

}  // namespace
}  // namespace hidflash::lin
