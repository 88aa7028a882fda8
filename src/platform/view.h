// The main window as the tool sees it: texts, the update button, the progress
// bar and the operator log. Back ends only show what they are told; they hold
// no logic of the tool. All calls come on the UI thread. Texts are UTF-8.
#pragma once

#include <string_view>

namespace hidflash {

// Controls whose text the tool sets.
enum class Control {
  Form,    // the window caption
  B1,      // the update button's caption
  Label1,  // the status line
  L33,     // caption of the unique ID
  L44,     // caption of the battery value
  L3,      // the battery value
  E1,      // the unique ID (a read-only edit)
};

// The course of an update, for what the desktop keeps and shows outside the
// window: the computer must not sleep while the instrument is programmed, and
// the taskbar button shows how far it got.
enum class UpdatePhase {
  Started,    // the operator started an update
  Completed,  // the image is written and the instrument marked it valid
  Stopped,    // the update ended without that: a fault, a removal
  Closed,     // the window closes; an update still running ends with it
};

class View {
 public:
  virtual ~View() = default;
  virtual void setText(Control control, std::string_view text) = 0;
  virtual void setB1Enabled(bool enabled) = 0;
  // The progress bar has a 32-bit range.
  virtual void setProgressMax(int maximum) = 0;
  virtual void setProgressPosition(int position) = 0;
  // The operator log (the list box LB): append one line at the end, clear all.
  // The view does not scroll to a new line by itself.
  virtual void appendLog(std::string_view line) = 0;
  virtual void clearLog() = 0;
  // The update started or ended. The window itself shows nothing of it; a
  // phase that changes nothing (a stop while no update runs) is ignored.
  virtual void updatePhase(UpdatePhase /*phase*/) {}
};

}  // namespace hidflash
