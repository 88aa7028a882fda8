// Waiting on a real Qt event loop in tests: on conditions, with a generous
// limit, never on durations.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <functional>
#include <thread>

namespace hidflash::lin {

// Runs the Qt event loop until `done` holds; false after a generous limit.
inline bool waitFor(const std::function<bool()>& done) {
  using namespace std::chrono_literals;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs the event loop until everything queued before this call has run.
inline void drain() {
  bool reached = false;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [&] { reached = true; }, Qt::QueuedConnection);
  ASSERT_TRUE(waitFor([&] { return reached; }));
}

}  // namespace hidflash::lin
