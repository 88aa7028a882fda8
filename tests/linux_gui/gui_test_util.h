// Helpers of the front-end tests: waiting on conditions in a real Qt loop.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QString>
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "platform/linux/qt_text.h"

namespace hidflash::lin::testing {

using lin::qs;

// Handles events until `done` holds or `limit` passes; true when it held.
// Limits are generous: they only end a test that would hang.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  QDeadlineTimer deadline(limit);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Handles events for `duration`.
inline void pump(std::chrono::milliseconds duration) {
  QDeadlineTimer deadline(duration);
  while (!deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace hidflash::lin::testing
