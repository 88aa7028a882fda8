// Keeps Windows from going to sleep on idle while the instrument is
// programmed: SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED)
// while the update runs, ES_CONTINUOUS alone after. The request belongs to
// the UI thread that made it, and Windows drops it when the process ends.
#pragma once

#include <windows.h>

#include "platform/desktop_view.h"

namespace hidflash::win {

class ExecutionStateInhibitor final : public SleepInhibitor {
 public:
  // The system call, replaceable so that tests can record it.
  using SetState = EXECUTION_STATE(WINAPI*)(EXECUTION_STATE);

  explicit ExecutionStateInhibitor(SetState setState = &SetThreadExecutionState)
      : setState_(setState) {}
  ExecutionStateInhibitor(const ExecutionStateInhibitor&) = delete;
  ExecutionStateInhibitor& operator=(const ExecutionStateInhibitor&) = delete;
  ~ExecutionStateInhibitor() override { release(); }

  void acquire() override {
    if (held_) return;
    held_ = true;
    setState_(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  }
  void release() override {
    if (!held_) return;
    held_ = false;
    setState_(ES_CONTINUOUS);
  }
  [[nodiscard]] bool held() const { return held_; }

 private:
  SetState setState_;
  bool held_ = false;
};

}  // namespace hidflash::win
