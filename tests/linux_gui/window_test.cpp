// The main window: its layout, its state at start-up, and how its controls
// reach the tool.
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <string>

#include "gui_test_util.h"
#include "platform/linux/app_shell.h"
#include "platform/linux/qt_services.h"
#include "sim/instrument.h"
#include "sim/sim_hid.h"
#include "texts/texts.h"

namespace hidflash::lin {
namespace {

using namespace std::chrono_literals;
using testing::qs;
using testing::waitUntil;

QMessageBox* visibleBox() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr && box->isVisible()) return box;
  }
  return nullptr;
}

// A window as the tool starts it: created, FormCreate run, the controller's
// start-up pass queued, shown. The controller is the simulated one, its
// events posted through the Qt loop; it lists an instrument when asked to.
struct StartedWindow {
  // Calls the controller queued and not yet run die with the window.
  QObject postTarget;
  sim::SimHidController hid{[this](std::function<void()> fn) {
    QMetaObject::invokeMethod(&postTarget, std::move(fn), Qt::QueuedConnection);
  }};
  std::shared_ptr<sim::Instrument> instrument = std::make_shared<sim::Instrument>(
      sim::InstrumentConfig{}, [] { return sim::Micros(0); }, nullptr);
  ToolWindow window{hid};

  explicit StartedWindow(bool withInstrument = false) {
    if (withInstrument) hid.plug(instrument);
    window.tool().FormCreate();
    hid.start();
    window.form().showCentered();
    EXPECT_TRUE(waitUntil([this] { return window.form().isVisible(); }));
  }
  template <typename T>
  T* find(const char* name) {
    T* widget = window.form().findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
};

TEST(MainWindow, ControlsSitWhereTheFormPlacesThem) {
  StartedWindow w;
  TMForm& form = w.window.form();
  EXPECT_EQ(form.objectName(), "MForm");

  // Fixed client area, no maximise button.
  EXPECT_EQ(form.size(), QSize(567, 169));
  EXPECT_EQ(form.minimumSize(), form.maximumSize());
  EXPECT_FALSE(form.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_TRUE(form.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));

  struct Box {
    const char* name = nullptr;
    QRect geometry;  // in the parent's coordinates
  };
  const Box boxes[] = {
      {"B1", {5, 5, 371, 42}},          {"Pr1", {5, 53, 370, 16}},
      {"E1", {5, 129, 245, 21}},        {"Panel1", {380, 0, 187, 169}},
      {"LB", {0, 0, 187, 144}},         {"Button1", {0, 144, 187, 25}},
      {"Button2", {19, 343, 135, 25}},  {"Button3", {19, 316, 134, 25}},
      {"Button4", {58, 240, 133, 25}},  {"B5", {30, 271, 145, 25}},
      {"Button6", {160, 316, 137, 52}},
  };
  for (const Box& box : boxes) {
    const QWidget* widget = w.find<QWidget>(box.name);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->geometry(), box.geometry) << box.name;
  }
  EXPECT_EQ(w.find<QWidget>("LB")->parentWidget()->objectName(), "Panel1");
  EXPECT_EQ(w.find<QWidget>("Button1")->parentWidget()->objectName(), "Panel1");

  // Auto-sized labels: the top-left corner is fixed, the size follows the text.
  struct Corner {
    const char* name = nullptr;
    QPoint topLeft;
  };
  const Corner corners[] = {{"Label1", {11, 70}},
                            {"L33", {8, 107}},
                            {"L44", {280, 107}},
                            {"L3", {280, 129}},
                            {"L4", {10, 274}}};
  for (const Corner& corner : corners) {
    const QLabel* label = w.find<QLabel>(corner.name);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->pos(), corner.topLeft) << corner.name;
  }

  // The service buttons exist, with their captions, but are never shown.
  const std::pair<const char*, std::string_view> services[] = {{"Button2", texts::kButton2Caption},
                                                               {"Button3", texts::kButton3Caption},
                                                               {"Button4", texts::kButton4Caption},
                                                               {"B5", texts::kB5Caption},
                                                               {"Button6", texts::kButton6Caption}};
  for (const auto& [name, caption] : services) {
    const auto* button = w.find<QPushButton>(name);
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->isVisible()) << name;
    EXPECT_EQ(button->text(), qs(caption)) << name;
  }
  EXPECT_TRUE(w.find<QWidget>("B1")->isVisible());

  // E1 and LB are out of the tab order; E1 cannot be edited.
  EXPECT_EQ(w.find<QWidget>("E1")->focusPolicy() & Qt::TabFocus, 0);
  EXPECT_EQ(w.find<QWidget>("LB")->focusPolicy() & Qt::TabFocus, 0);
  EXPECT_TRUE(w.find<QLineEdit>("E1")->isReadOnly());
}

TEST(MainWindow, FontsFollowTheWindowsHeights) {
  StartedWindow w;
  // Negative heights are character heights in pixels.
  EXPECT_EQ(w.window.form().font().pixelSize(), 11);
  EXPECT_EQ(w.find<QWidget>("B1")->font().pixelSize(), 13);
  EXPECT_TRUE(w.find<QWidget>("B1")->font().bold());
  EXPECT_EQ(w.find<QWidget>("Label1")->font().pixelSize(), 16);
  EXPECT_TRUE(w.find<QWidget>("Label1")->font().bold());
  EXPECT_EQ(w.find<QWidget>("LB")->font().pixelSize(), 12);
  // Positive heights are cell heights: the line of text fits in them.
  for (const auto& [name, cell] : {std::pair{"L33", 16}, {"L44", 16}, {"L3", 20}}) {
    const QFont font = w.find<QWidget>(name)->font();
    EXPECT_LE(QFontMetrics(font).height(), cell) << name;
    EXPECT_GE(font.pixelSize(), cell * 2 / 3) << name;
  }
}

TEST(MainWindow, StartsEmptyWithTheComposedCaption) {
  StartedWindow w;
  // Let the controller's start-up pass run.
  testing::pump(std::chrono::milliseconds(50));
  const std::string caption = std::string(texts::kFormCaptionPrefix) +
                              std::string(texts::kFirmwareVersion) +
                              std::string(texts::kFormCaptionSuffix);
  EXPECT_EQ(w.window.form().windowTitle(), qs(caption));
  EXPECT_EQ(w.window.form().windowTitle(), QString("Прошивка версии G1.16 для ЮФ16"));
  EXPECT_EQ(w.find<QListWidget>("LB")->count(), 0);
  EXPECT_TRUE(w.find<QLabel>("Label1")->text().isEmpty());
  EXPECT_FALSE(w.find<QPushButton>("B1")->isEnabled());
  EXPECT_EQ(w.find<QPushButton>("B1")->text(), qs(texts::kB1Caption));
  EXPECT_EQ(w.find<QLabel>("L33")->text(), qs(texts::kL33Caption));
  EXPECT_EQ(w.find<QLabel>("L44")->text(), qs(texts::kL44Caption));
  EXPECT_EQ(w.find<QPushButton>("Button1")->text(), qs(texts::kButton1Caption));
  EXPECT_EQ(w.find<QProgressBar>("Pr1")->maximum(), 127);
  EXPECT_EQ(w.find<QProgressBar>("Pr1")->value(), 0);
  EXPECT_TRUE(w.window.tool().timer(1).running());
  for (int id : {2, 3, 4}) EXPECT_FALSE(w.window.tool().timer(id).running()) << id;
}

TEST(MainWindow, ViewCallsReachTheControls) {
  StartedWindow w;
  TMForm& form = w.window.form();
  // The texts the tool shows fit: an auto-sized label grows with its text
  // and the status line stays left of the log panel.
  form.setText(Control::Label1, "Перезагрузите прошивку G1.16");
  auto* label1 = w.find<QLabel>("Label1");
  EXPECT_EQ(label1->text(), QString("Перезагрузите прошивку G1.16"));
  EXPECT_GE(label1->width(), label1->fontMetrics().horizontalAdvance(label1->text()));
  EXPECT_LE(label1->geometry().right(), w.find<QWidget>("Panel1")->x());
  // The longest lines of the operator log fit the log's width.
  auto* log = w.find<QListWidget>("LB");
  for (std::string_view line :
       {texts::kProtectionNotSet, texts::kWriteBitsNotSet, texts::kReadFault, texts::kWriteRetry}) {
    EXPECT_LE(log->fontMetrics().horizontalAdvance(qs(line)), log->viewport()->width()) << line;
  }
  const std::string disconnected = std::string(texts::kModelPrefix) + std::string(texts::kModel) +
                                   std::string(texts::kDisconnectedSuffix);
  EXPECT_LE(log->fontMetrics().horizontalAdvance(qs(disconnected)), log->viewport()->width());
  form.setText(Control::E1, "12AB34CD56EF0123456789 9A");
  EXPECT_EQ(w.find<QLineEdit>("E1")->text(), QString("12AB34CD56EF0123456789 9A"));
  form.setB1Enabled(true);
  EXPECT_TRUE(w.find<QPushButton>("B1")->isEnabled());
  form.setProgressMax(6657);
  form.setProgressPosition(3000);
  EXPECT_EQ(w.find<QProgressBar>("Pr1")->value(), 3000);
  // Like the native bar, a position past either end shows at that end.
  form.setProgressPosition(6658);
  EXPECT_EQ(w.find<QProgressBar>("Pr1")->value(), 6657);
  form.setProgressPosition(-1);
  EXPECT_EQ(w.find<QProgressBar>("Pr1")->value(), 0);
}

// The window passes the bar a new position only when its filled part changes
// width, yet the bar must look at every position of an update exactly as a
// bar given every position does: the same image, also after a new range and
// when a new update starts from the beginning.
TEST(MainWindow, TheProgressBarLooksAtEveryPositionAsIfGivenEachOne) {
  StartedWindow w;
  TMForm& form = w.window.form();
  auto* bar = w.find<QProgressBar>("Pr1");
  QProgressBar reference(&form);
  reference.setGeometry(bar->geometry());
  reference.setTextVisible(false);
  reference.hide();
  const auto sameImage = [&](int position) {
    reference.setValue(position);
    return bar->grab().toImage() == reference.grab().toImage();
  };
  int mismatches = 0;
  for (const int maximum : {127, 6657}) {
    form.setProgressMax(maximum);
    reference.setRange(0, maximum);
    for (int position = 0; position <= maximum; ++position) {
      form.setProgressPosition(position);
      if (!sameImage(position) && ++mismatches <= 5) {
        ADD_FAILURE() << "position " << position << " of " << maximum;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  // A position the bar is not given yet is shown once its size changes.
  form.setProgressPosition(6000);
  form.setProgressPosition(6001);
  bar->resize(bar->width() - 1, bar->height());
  EXPECT_EQ(bar->value(), 6001);
}

TEST(MainWindow, Button1ClearsTheLogAndTheLogKeepsItsScroll) {
  StartedWindow w;
  auto* log = w.find<QListWidget>("LB");
  for (int i = 0; i < 40; ++i) w.window.form().appendLog("line " + std::to_string(i));
  QCoreApplication::processEvents();
  ASSERT_EQ(log->count(), 40);
  EXPECT_EQ(log->item(39)->text(), "line 39");
  EXPECT_EQ(log->visualItemRect(log->item(1)).height(), 14);
  // The view does not follow new lines.
  EXPECT_EQ(log->indexAt(QPoint(2, 2)).row(), 0);

  w.find<QPushButton>("Button1")->click();
  EXPECT_EQ(log->count(), 0);
}

// Closes the first visible message box once it shows up and reports what it
// showed.
struct BoxWatcher {
  QString caption;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  bool seen = false;

  void closeWhenShown() {
    QTimer::singleShot(10, [this] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box != nullptr && box->isVisible()) {
          seen = true;
          caption = box->windowTitle();
          text = box->text();
          icon = box->icon();
          box->button(QMessageBox::Ok)->click();
          return;
        }
      }
      closeWhenShown();
    });
  }
};

TEST(MainWindow, ErrorOfAServiceButtonShowsTheDefaultErrorBoxAndTheToolGoesOn) {
  StartedWindow w;
  BoxWatcher watcher;
  watcher.closeWhenShown();
  // No instrument is current: the exchange raises and nothing catches it.
  w.find<QPushButton>("Button2")->click();
  ASSERT_TRUE(watcher.seen);
  EXPECT_EQ(watcher.icon, QMessageBox::Critical);
  EXPECT_EQ(watcher.text, qs(texts::kNoDevice));
  EXPECT_EQ(watcher.caption, QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
  EXPECT_FALSE(watcher.caption.contains('/'));

  // The tool goes on.
  EXPECT_TRUE(w.window.form().isVisible());
  EXPECT_TRUE(w.window.tool().timer(1).running());
  w.window.form().appendLog("x");
  w.find<QPushButton>("Button1")->click();
  EXPECT_EQ(w.find<QListWidget>("LB")->count(), 0);
}

TEST(MainWindow, ClosingTheWindowRunsFormClose) {
  StartedWindow w(/*withInstrument=*/true);
  ASSERT_TRUE(waitUntil([&w] { return w.window.tool().currentDevice() != nullptr; }));
  EXPECT_TRUE(w.window.form().close());
  EXPECT_FALSE(w.window.form().isVisible());
  EXPECT_EQ(w.window.tool().currentDevice(), nullptr);
}

TEST(MainWindow, ClosingTheWindowWithABoxOpenEndsTheLoopWithExitCodeZero) {
  StartedWindow w(/*withInstrument=*/true);
  ASSERT_TRUE(waitUntil([&w] { return w.window.tool().currentDevice() != nullptr; }));
  // The box the tool opens when a block's checksum differs, opened from the
  // loop like the tool's own; the window is closed while it is open.
  QtServices services;
  bool boxReturned = false;
  bool closedWithBoxOpen = false;
  QTimer::singleShot(0, [&] {
    services.messageBox(texts::kBlockFault);
    boxReturned = true;
  });
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (closedWithBoxOpen || visibleBox() == nullptr) return;
    closedWithBoxOpen = true;
    w.window.form().close();
  });
  watch.start(5);
  // Only ends a loop that would otherwise never end.
  QTimer hang;
  hang.setSingleShot(true);
  QObject::connect(&hang, &QTimer::timeout, [] {
    if (QMessageBox* box = visibleBox()) box->close();
    QCoreApplication::exit(1);
  });
  hang.start(30s);

  const int code = QApplication::exec();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(closedWithBoxOpen);
  EXPECT_TRUE(boxReturned);
  EXPECT_EQ(w.window.tool().currentDevice(), nullptr);
}

TEST(MainWindow, TheDesktopKnowsTheToolByItsEntryAndIcon) {
  setDesktopIdentity();
  StartedWindow w;
  EXPECT_EQ(QGuiApplication::desktopFileName(), "hidflash");
  const QList<QSize> sizes = w.window.form().windowIcon().availableSizes();
  EXPECT_TRUE(sizes.contains(QSize(48, 48)));
  EXPECT_TRUE(sizes.contains(QSize(256, 256)));
}

// A virtual X server of its own, on a free display.
class VirtualX {
 public:
  VirtualX() {
    server_.setProgram("Xvfb");
    server_.setArguments({"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    server_.start();
    QByteArray number;
    waitUntil(
        [&] {
          server_.waitForReadyRead(10);
          number += server_.readAllStandardOutput();
          return number.contains('\n') || server_.state() == QProcess::NotRunning;
        },
        60s);
    if (number.contains('\n')) display_ = ":" + QString::fromLatin1(number.trimmed());
  }
  ~VirtualX() {
    server_.terminate();
    if (!server_.waitForFinished(10000)) server_.kill();
    server_.waitForFinished(10000);
  }
  VirtualX(const VirtualX&) = delete;
  VirtualX& operator=(const VirtualX&) = delete;

  [[nodiscard]] const QString& display() const { return display_; }

  // The environment of a Qt program on this display.
  [[nodiscard]] QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("WAYLAND_DISPLAY");
    return env;
  }

  // What xprop says of properties of the window `id`.
  [[nodiscard]] QString xprop(const QString& id, const QStringList& properties) const {
    QProcess xprop;
    xprop.setProcessEnvironment(environment());
    xprop.start("xprop", QStringList{"-id", id} + properties);
    if (!xprop.waitForFinished(30000)) return "xprop did not finish";
    return QString::fromUtf8(xprop.readAllStandardOutput() + xprop.readAllStandardError());
  }

 private:
  QProcess server_;
  QString display_;
};

// Reads a process's output until `pattern` matches; its first group, or empty.
QString waitForLine(QProcess& process, QProcess::ProcessChannel channel,
                    const QRegularExpression& pattern, QString& seen) {
  QRegularExpressionMatch match;
  process.setReadChannel(channel);
  waitUntil(
      [&] {
        process.waitForReadyRead(10);
        seen += QString::fromUtf8(process.readAll());
        match = pattern.match(seen);
        return match.hasMatch() || process.state() == QProcess::NotRunning;
      },
      60s);
  return match.hasMatch() ? match.captured(1) : QString();
}

void stop(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.kill();
  process.waitForFinished(20000);
}

TEST(OnX11, TheToolTakesNoQtOptionsAndItsWindowHasTheDesktopsNameAndIcon) {
  VirtualX x;
  ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
  // A copy of its own, so that no other run holds its guard.
  QTemporaryDir folder;
  const QString binary = folder.filePath("hidflash");
  ASSERT_TRUE(QFile::copy(QStringLiteral(HIDFLASH_BINARY), binary));

  QProcess tool;
  QProcessEnvironment env = x.environment();
  env.insert("QT_LOGGING_RULES", "hidflash.startup.debug=true");
  tool.setProcessEnvironment(env);
  // Qt would take each of these for itself (-platform and -display would end
  // it at once); the tool reads no command line.
  tool.start(binary, {"-platform", "nowhere", "-display", ":999", "-reverse", "-style", "none"});
  QString log;
  const QString window =
      waitForLine(tool, QProcess::StandardError,
                  QRegularExpression("main window shown \\(window (0x[0-9a-f]+)\\)"), log);
  ASSERT_FALSE(window.isEmpty()) << log.toStdString();

  // The class matches the desktop entry hidflash.desktop, and the window
  // carries the icon.
  EXPECT_TRUE(
      x.xprop(window, {"WM_CLASS"}).contains(R"(WM_CLASS(STRING) = "hidflash", "hidflash")"))
      << x.xprop(window, {"WM_CLASS"}).toStdString();
  const QString icon = x.xprop(window, {"-len", "1000000", "_NET_WM_ICON"});
  EXPECT_TRUE(icon.contains("Icon (48 x 48)")) << icon.left(300).toStdString();
  EXPECT_TRUE(icon.contains("Icon (256 x 256)")) << icon.left(300).toStdString();

  ::kill(static_cast<pid_t>(tool.processId()), SIGTERM);
  ASSERT_TRUE(tool.waitForFinished(30000));
  EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(tool.exitCode(), 0);
  stop(tool);
}

TEST(OnX11, TheBoxHasAnEmptyTitleAndClosingTheWindowWithItOpenEndsTheTool) {
  VirtualX x;
  ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
  QProcess demo;
  demo.setProcessEnvironment(x.environment());
  demo.start(QStringLiteral(HIDFLASH_DEMO_BINARY), {"--keep-box", "--limit", "120"});
  QString out;
  const QString box = waitForLine(demo, QProcess::StandardOutput,
                                  QRegularExpression("BOX (0x[0-9a-f]+)\\nMAIN 0x"), out);
  ASSERT_FALSE(box.isEmpty()) << out.toStdString() << demo.readAllStandardError().toStdString();

  // Qt would have put the application's name there; xprop shows an empty
  // property as nothing after the "=".
  const QString title = x.xprop(box, {"_NET_WM_NAME", "WM_NAME"});
  for (const char* property :
       {R"(^_NET_WM_NAME\(UTF8_STRING\) = $)", R"(^WM_NAME\(STRING\) = $)"}) {
    EXPECT_TRUE(
        QRegularExpression(property, QRegularExpression::MultilineOption).match(title).hasMatch())
        << property << "\n"
        << title.toStdString();
  }

  // The box stays open; the main window is closed.
  demo.write("close\n");
  const bool ended = demo.waitForFinished(30000);
  EXPECT_TRUE(ended) << "the tool still runs with the box open";
  if (ended) {
    EXPECT_EQ(demo.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(demo.exitCode(), 0) << demo.readAllStandardError().toStdString();
  }
  stop(demo);
}

}  // namespace
}  // namespace hidflash::lin
