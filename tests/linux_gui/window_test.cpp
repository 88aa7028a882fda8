// The main window: its layout, its state at start-up, and how its controls
// reach the tool.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <string>

#include "app/texts.h"
#include "gui_test_util.h"
#include "platform/linux/app_shell.h"
#include "sim/instrument.h"
#include "sim/sim_hid.h"

namespace hidflash::linux_ui {
namespace {

using testing::qs;
using testing::waitUntil;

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

}  // namespace
}  // namespace hidflash::linux_ui
