#include "platform/linux/qt_services.h"

#include <sys/prctl.h>
#include <xcb/xcb.h>

#include <QEventLoop>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/companion.h"
#include "platform/linux/qt_text.h"
#include "texts/texts.h"

namespace hidflash::lin {

namespace {

xcb_atom_t internAtom(xcb_connection_t* connection, std::string_view name) {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// Qt never leaves an X window's title empty: it puts the application's name
// in its place. The tool's boxes have an empty caption, so their title
// properties are emptied on the X window itself (after Qt wrote them).
void clearX11Title(QWidget& window) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
  if (connection == nullptr) return;
  const auto id = static_cast<xcb_window_t>(window.winId());
  const xcb_atom_t netWmName = internAtom(connection, "_NET_WM_NAME");
  const xcb_atom_t utf8 = internAtom(connection, "UTF8_STRING");
  if (netWmName != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, netWmName, utf8, 8, 0, nullptr);
  }
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      0, nullptr);
  xcb_flush(connection);
}

}  // namespace

namespace {

struct TickInProgress {
  QtTimer* timer;  // null once the timer is gone
  std::uint64_t activation;
};

// The ticks being handled on the UI thread (the only one with timers),
// innermost last: more than one only through nested loops.
std::vector<TickInProgress>& ticksInProgress() {
  static std::vector<TickInProgress> ticks;
  return ticks;
}

}  // namespace

QtTimer::QtTimer(std::chrono::milliseconds interval, std::function<void()> onTick)
    : Timer(std::move(onTick)), interval_(static_cast<int>(interval.count())) {
  // The block timer asks for 1 ms; a coarse timer would stretch an update
  // several times over.
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(interval_);
  connect(&timer_, &QTimer::timeout, this, &QtTimer::onTimeout);
}

QtTimer::~QtTimer() {
  for (TickInProgress& tick : ticksInProgress()) {
    if (tick.timer == this) tick.timer = nullptr;
  }
}

void QtTimer::arm() {
  if (shortened_) {
    timer_.setInterval(interval_);
    shortened_ = false;
  }
  timer_.start();
  ++activation_;
}

void QtTimer::disarm() { timer_.stop(); }

void QtTimer::restart(int firstInterval) {
  timer_.stop();
  timer_.setInterval(firstInterval);
  timer_.start();
  shortened_ = firstInterval != interval_;
  ++activation_;
}

void QtTimer::onTimeout() {
  const std::uint64_t activation = activation_;
  // The first timeout after a release: the interval is the real one again,
  // counted from this tick as Qt counts it.
  if (shortened_) restart(interval_);
  ticksInProgress().push_back(TickInProgress{this, activation});
  tick();
  // The handler may have deleted this timer: only the list is touched.
  ticksInProgress().pop_back();
}

void QtTimer::releaseTicksInProgress() {
  for (const TickInProgress& tick : ticksInProgress()) {
    QtTimer* timer = tick.timer;
    // A timer stopped, or started again, since that tick has a fresh
    // activation already.
    if (timer == nullptr || !timer->running() || tick.activation != timer->activation_) continue;
    timer->restart(std::max(0, timer->timer_.remainingTime()));
  }
}

QtServices::QtServices() {
  // The kernel may let a timed wait of this thread run late by its timer
  // slack (50 us by default) to batch wake-ups. Every block of an update
  // waits at least once (the 1 ms block timer, and the 10 ms wait after an
  // echo), so the slack adds up over 6,656 blocks: one nanosecond makes the
  // waits end when asked.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

std::unique_ptr<Timer> QtServices::createTimer(int /*id*/, std::chrono::milliseconds interval,
                                               std::function<void()> onTick) {
  return std::make_unique<QtTimer>(interval, std::move(onTick));
}

void QtServices::sleep(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

void QtServices::messageBox(std::string_view text) {
  QPointer<QMessageBox> box =
      new QMessageBox(QMessageBox::NoIcon, QString(), qs(text), QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Closing the main window ends the tool at once, box or no box: an open
  // box does not keep the application running.
  box->setAttribute(Qt::WA_QuitOnClose, false);
  box->setWindowModality(Qt::NonModal);
  QEventLoop loop;
  QObject::connect(box, &QMessageBox::finished, &loop, &QEventLoop::quit);
  QObject::connect(box, &QObject::destroyed, &loop, &QEventLoop::quit);
  box->winId();  // the X window, with the title Qt gives it
  clearX11Title(*box);
  box->show();
  // A timer whose tick opened the box keeps ticking while it is open.
  QtTimer::releaseTicksInProgress();
  loop.exec();
  // The application may be quitting (every loop is told to end): the box
  // must not outlive the handler that opened it.
  if (box) box->deleteLater();
}

void QtServices::terminateCompanion() { killProcessesNamed(texts::kCompanionImage); }

}  // namespace hidflash::lin
