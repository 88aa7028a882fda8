#include "platform/linux/qt_services.h"

#include <sys/prctl.h>

#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <thread>

#include "platform/linux/companion.h"
#include "texts/texts.h"

namespace hidflash::linux_ui {

QtTimer::QtTimer(std::chrono::milliseconds interval, std::function<void()> onTick)
    : Timer(std::move(onTick)) {
  // The block timer asks for 1 ms; a coarse timer would stretch an update
  // several times over.
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(interval);
  connect(&timer_, &QTimer::timeout, this, &QtTimer::onTimeout);
}

void QtTimer::arm() { timer_.start(); }

void QtTimer::disarm() {
  timer_.stop();
  ++generation_;
  pending_ = false;
}

void QtTimer::onTimeout() {
  if (pending_) return;
  pending_ = true;
  const std::uint64_t generation = generation_;
  QMetaObject::invokeMethod(
      this,
      [this, generation] {
        if (generation != generation_) return;
        pending_ = false;
        tick();
      },
      Qt::QueuedConnection);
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
  QPointer<QMessageBox> box = new QMessageBox(
      QMessageBox::NoIcon, QString(),
      QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  QEventLoop loop;
  QObject::connect(box, &QMessageBox::finished, &loop, &QEventLoop::quit);
  QObject::connect(box, &QObject::destroyed, &loop, &QEventLoop::quit);
  box->show();
  loop.exec();
  // The application may be quitting (every loop is told to end): the box
  // must not outlive the handler that opened it.
  if (box) box->deleteLater();
}

void QtServices::terminateCompanion() { killProcessesNamed(texts::kCompanionImage); }

}  // namespace hidflash::linux_ui
