/*
 * Calls go to the wrapped window first; sleep inhibition and the taskbar state are then derived
 * from them. updatePhase flips updating_, which pairs one acquire with one release and gates the
 * taskbar output of setProgressPosition. Maximum and position are remembered outside an update
 * too, so showTaskbar works from stored values at each phase change.
 */
#include "platform/desktop_view.h"

#include <algorithm>

namespace hidflash {

DesktopView::DesktopView(View& window, SleepInhibitor* inhibitor, TaskbarProgress* taskbar,
                         Clock clock)
    : window_(window), inhibitor_(inhibitor), taskbar_(taskbar), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

DesktopView::~DesktopView() {
  if (updating_ && inhibitor_ != nullptr) inhibitor_->release();
}

void DesktopView::setText(Control control, std::string_view text) {
  window_.setText(control, text);
}

void DesktopView::setB1Enabled(bool enabled) { window_.setB1Enabled(enabled); }

void DesktopView::setProgressMax(int maximum) {
  window_.setProgressMax(maximum);
  // A maximum of 0 or less is stored as 1, which also keeps the bounds of the std::clamp in
  // showTaskbar in order.
  maximum_ = std::max(maximum, 1);
}

void DesktopView::setProgressPosition(int position) {
  window_.setProgressPosition(position);
  // Stored ahead of the interval check, so a position skipped there still appears in the error
  // state of a stop.
  position_ = position;
  if (!updating_ || taskbar_ == nullptr) return;
  const auto now = clock_();
  // After a show at 0 ms, calls at 100 and 200 ms return here and one at 260 ms is shown.
  if (now - lastShown_ < kTaskbarInterval) return;
  lastShown_ = now;
  showTaskbar(TaskbarProgress::State::Normal);
}

void DesktopView::appendLog(std::string_view line) { window_.appendLog(line); }

void DesktopView::clearLog() { window_.clearLog(); }

void DesktopView::updatePhase(UpdatePhase phase) {
  window_.updatePhase(phase);
  if (phase == UpdatePhase::Started) {
    // The bar still shows the last update until the first block is written.
    position_ = 0;
    // A repeated Started restarts the bar without acquiring again.
    if (!updating_ && inhibitor_ != nullptr) inhibitor_->acquire();
    updating_ = true;
    lastShown_ = clock_();
    showTaskbar(TaskbarProgress::State::Normal);
    return;
  }
  if (!updating_) return;
  updating_ = false;
  // A stop keeps the bar where the update ended, in the error state, until
  // the next update starts. A closing window asks nobody's attention.
  showTaskbar(phase == UpdatePhase::Stopped ? TaskbarProgress::State::Error
                                            : TaskbarProgress::State::None);
  if (inhibitor_ != nullptr) inhibitor_->release();
}

void DesktopView::showTaskbar(TaskbarProgress::State state) {
  if (taskbar_ == nullptr) return;
  taskbar_->show(state, std::clamp(position_, 0, maximum_), maximum_);
}

}  // namespace hidflash
