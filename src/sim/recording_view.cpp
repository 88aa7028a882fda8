/*
 * Keeps the latest texts, button state, progress and log of the window in one state object and
 * passes changes on to the trace and to optional hooks. State is updated before a hook runs, so a
 * check called from there sees the new value.
 */
#include "sim/recording_view.h"

namespace hidflash::sim {

void RecordingView::setText(Control control, std::string_view text) {
  switch (control) {
    case Control::Form:
      state_.caption = text;
      trace_.add("CAPTION", text);
      break;
    // Not traced, like L33 and L44: these changes show only in state() and through onText.
    case Control::B1:
      state_.b1Caption = text;
      break;
    case Control::Label1:
      state_.label1 = text;
      trace_.add("LABEL1", text);
      break;
    case Control::L33:
      state_.l33 = text;
      break;
    case Control::L44:
      state_.l44 = text;
      break;
    case Control::L3:
      state_.l3 = text;
      trace_.add("L3", text);
      break;
    case Control::E1:
      state_.e1 = text;
      trace_.add("E1", text);
      break;
  }
  if (onText) onText(control, text);
}

void RecordingView::setB1Enabled(bool enabled) {
  // Unchanged values return early, so the trace holds changes only; the progress setters do the
  // same.
  if (state_.b1Enabled == enabled) return;
  state_.b1Enabled = enabled;
  trace_.add("B1", enabled ? "on" : "off");
}

void RecordingView::traceProgress() {
  if (!trace_.active()) return;
  trace_.add("PROGRESS",
             std::to_string(state_.progressPosition) + "/" + std::to_string(state_.progressMax));
}

void RecordingView::setProgressMax(int maximum) {
  if (state_.progressMax == maximum) return;
  state_.progressMax = maximum;
  traceProgress();
}

void RecordingView::setProgressPosition(int position) {
  if (state_.progressPosition == position) return;
  state_.progressPosition = position;
  traceProgress();
}

void RecordingView::appendLog(std::string_view line) {
  state_.log.emplace_back(line);
  trace_.add("LOG", line);
  if (onLog) onLog(line);
}

void RecordingView::clearLog() {
  state_.log.clear();
  trace_.add("LOGCLEAR", "");
}

}  // namespace hidflash::sim
