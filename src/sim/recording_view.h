// A window without pixels: keeps what the tool shows and traces each change.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/view.h"
#include "sim/trace.h"

namespace hidflash::sim {

struct WindowState {
  std::string caption;
  std::string b1Caption;
  std::string label1;
  std::string l33;
  std::string l44;
  std::string l3;
  std::string e1;
  bool b1Enabled = false;
  int progressMax = 127;
  int progressPosition = 0;
  std::vector<std::string> log;
  // Every update phase the tool gave, in order (kept out of the trace).
  std::vector<UpdatePhase> phases;
};

class RecordingView : public View {
 public:
  explicit RecordingView(Trace& trace) : trace_(trace) {}

  [[nodiscard]] const WindowState& state() const { return state_; }
  // Hooks for checks: each line as it is appended, each text as it is set.
  std::function<void(std::string_view)> onLog;
  std::function<void(Control, std::string_view)> onText;

  void setText(Control control, std::string_view text) override;
  void setB1Enabled(bool enabled) override;
  void setProgressMax(int maximum) override;
  void setProgressPosition(int position) override;
  void appendLog(std::string_view line) override;
  void clearLog() override;
  void updatePhase(UpdatePhase phase) override { state_.phases.push_back(phase); }

 private:
  void traceProgress();
  Trace& trace_;
  WindowState state_;
};

}  // namespace hidflash::sim
