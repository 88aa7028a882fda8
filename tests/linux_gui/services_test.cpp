// The Qt services: timers on QTimer with the tool's timer rules, and message
// boxes whose nested loop keeps timers and the window alive.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <memory>
#include <thread>
#include <vector>

#include "gui_test_util.h"
#include "platform/linux/qt_services.h"

namespace hidflash::lin {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

QMessageBox* visibleBox() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr && box->isVisible()) return box;
  }
  return nullptr;
}

TEST(QtServices, MessageBoxLeavesTimersTickingAndTheWindowUsable) {
  QtServices services;
  // One timer opens the box from its own tick; it and another timer must
  // keep ticking while the box is open, as window timers do in any loop.
  int ownTicks = 0;
  int otherTicks = 0;
  bool boxReturned = false;
  std::unique_ptr<Timer> opener;
  opener = services.createTimer(2, 1ms, [&] {
    if (++ownTicks == 1) {
      services.messageBox("Ошибка записи");
      boxReturned = true;
      opener->stop();
    }
  });
  auto other = services.createTimer(1, 5ms, [&] { ++otherTicks; });
  QWidget window;
  window.show();
  int clicks = 0;
  QPushButton button(&window);
  QObject::connect(&button, &QPushButton::clicked, [&clicks] { ++clicks; });

  // The box's nested loop runs inside the opener's tick, so what happens
  // while it is open is watched from the loop itself.
  struct Seen {
    QString text;
    QString caption;
    qsizetype buttons = 0;
    bool hasOk = false;
    QWidget* parent = nullptr;
    bool modal = true;
    bool modalWidget = true;
    bool windowEnabled = false;
    int clicks = 0;
    bool returnedEarly = true;
    bool ticked = false;
  } seen;
  int ownAtOpen = -1;
  int otherAtOpen = -1;
  QDeadlineTimer giveUp(30s);  // a box that never sees the ticks is closed anyway
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    QMessageBox* box = visibleBox();
    if (box == nullptr) return;
    if (ownAtOpen < 0) {
      ownAtOpen = ownTicks;
      otherAtOpen = otherTicks;
      seen.text = box->text();
      seen.caption = box->windowTitle();
      seen.buttons = box->buttons().size();
      seen.hasOk = box->button(QMessageBox::Ok) != nullptr;
      seen.parent = box->parentWidget();
      seen.modal = box->isModal();
      return;
    }
    const bool ticked = ownTicks > ownAtOpen + 5 && otherTicks > otherAtOpen + 5;
    if (!ticked && !giveUp.hasExpired()) return;
    seen.ticked = ticked;
    seen.modalWidget = QApplication::activeModalWidget() != nullptr;
    seen.windowEnabled = window.isEnabled();
    button.click();
    seen.clicks = clicks;
    seen.returnedEarly = boxReturned;
    watch.stop();
    box->button(QMessageBox::Ok)->click();
  });
  watch.start(5);
  opener->start();
  other->start();
  ASSERT_TRUE(waitUntil([&] { return boxReturned; }, 60s));

  EXPECT_EQ(seen.text, QString("Ошибка записи"));
  EXPECT_TRUE(seen.caption.isEmpty());
  EXPECT_EQ(seen.buttons, 1);
  EXPECT_TRUE(seen.hasOk);
  EXPECT_EQ(seen.parent, nullptr);
  EXPECT_FALSE(seen.modal);
  // While the box was open both timers ticked (checked by the watch before
  // it closed the box), nothing blocked input and the window took a click.
  EXPECT_TRUE(seen.ticked);
  EXPECT_FALSE(seen.modalWidget);
  EXPECT_TRUE(seen.windowEnabled);
  EXPECT_EQ(seen.clicks, 1);
  EXPECT_FALSE(seen.returnedEarly);
  EXPECT_EQ(visibleBox(), nullptr);
}

// Start on a running timer changes nothing: QTimer::start() would restart it.
TEST(QtTimer, StartOnARunningTimerKeepsItsSchedule) {
  int ticks = 0;
  QtTimer timer(2000ms, [&ticks] { ++ticks; });
  timer.start();
  testing::pump(30ms);
  const int before = timer.qtimer().remainingTime();
  timer.start();
  EXPECT_TRUE(timer.running());
  EXPECT_LE(timer.qtimer().remainingTime(), before);
  EXPECT_LT(before, 2000);
}

// A timer stopped while its tick is already due never delivers it; started
// again, it ticks one full interval after the start.
TEST(QtTimer, StopDropsATickAlreadyDue) {
  using Clock = std::chrono::steady_clock;
  int ticks = 0;
  Clock::time_point tickedAt;
  QtTimer due(20ms, [&] {
    ++ticks;
    tickedAt = Clock::now();
  });
  bool restarted = false;
  Clock::time_point restartedAt;
  QtTimer other(20ms, [&] {
    if (restarted) return;
    // Both timers came due together, and `due` is overdue by now.
    std::this_thread::sleep_for(60ms);
    due.stop();
    due.start();
    restartedAt = Clock::now();
    restarted = true;
  });
  other.start();
  due.start();
  ASSERT_TRUE(waitUntil([&] { return restarted; }));
  ASSERT_TRUE(waitUntil([&] { return ticks >= 1; }));
  EXPECT_EQ(ticks, 1);
  EXPECT_GE(tickedAt - restartedAt, 19ms);
  due.stop();
  other.stop();
  testing::pump(50ms);
  EXPECT_EQ(ticks, 1);
  EXPECT_FALSE(due.qtimer().isActive());
}

// A timer whose own tick waits in a box goes on ticking inside the box on its
// interval, and stops for good when stopped from inside it.
TEST(QtServices, ATimerTickingInItsOwnBoxKeepsItsIntervalAndStopsWhenStopped) {
  using Clock = std::chrono::steady_clock;
  QtServices services;
  std::vector<Clock::time_point> ticks;
  bool boxReturned = false;
  std::unique_ptr<Timer> opener;
  opener = services.createTimer(1, 50ms, [&] {
    ticks.push_back(Clock::now());
    if (ticks.size() > 1) return;
    // Part of the interval is gone before the box opens.
    std::this_thread::sleep_for(20ms);
    services.messageBox("Ошибка записи");
    boxReturned = true;
  });

  std::size_t ticksAtStop = 0;
  std::size_t ticksAtClose = 0;
  bool runningAtClose = true;
  Clock::time_point stoppedAt;
  QDeadlineTimer giveUp(30s);
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    QMessageBox* box = visibleBox();
    if (box == nullptr) return;
    if (ticksAtStop == 0) {
      if (ticks.size() < 4 && !giveUp.hasExpired()) return;
      opener->stop();
      ticksAtStop = ticks.size();
      stoppedAt = Clock::now();
      return;
    }
    // Three intervals without a tick.
    if (Clock::now() - stoppedAt < 150ms) return;
    ticksAtClose = ticks.size();
    runningAtClose = opener->running();
    watch.stop();
    box->button(QMessageBox::Ok)->click();
  });
  watch.start(5);
  const Clock::time_point started = Clock::now();
  opener->start();
  ASSERT_TRUE(waitUntil([&] { return boxReturned; }, 60s));

  ASSERT_GE(ticksAtStop, 4u);
  // Never early: the first tick in the box comes when the interval begun
  // before it ends, and the next ones a whole interval later each. The
  // timer keeps to its schedule, so on a busy machine a late tick may be
  // followed by one less than an interval after it: each tick is held
  // against its due time, not against the tick before it.
  for (std::size_t i = 0; i < ticksAtStop; ++i) {
    EXPECT_GE(ticks[i] - started, (i + 1) * 49ms) << "tick " << i;
  }
  EXPECT_EQ(ticksAtClose, ticksAtStop);
  EXPECT_FALSE(runningAtClose);
  EXPECT_EQ(ticks.size(), ticksAtStop);
}

}  // namespace
}  // namespace hidflash::lin
