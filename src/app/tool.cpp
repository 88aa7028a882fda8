#include "app/tool.h"

#include <chrono>

#include "texts/texts.h"

namespace hidflash {

using std::chrono::milliseconds;

Tool::Tool(Services& services, HidController& hid, View& view)
    : services_(services), hid_(hid), view_(view), exchange_(services, view) {
  Timer1 = services_.createTimer(1, milliseconds(500), [this] { Timer1Timer(); });
  Timer2 = services_.createTimer(2, kBlockInterval, [this] { Timer2Timer(); });
  Timer3 = services_.createTimer(3, milliseconds(2), [this] { Timer3Timer(); });
  Timer4 = services_.createTimer(4, milliseconds(2000), [] {});
  hid_.setEventSink(this);
  // The poll counts from the moment the window exists.
  Timer1->start();
}

// The controller is only referenced and outlives the tool, so it must not keep a pointer to it.
Tool::~Tool() { hid_.setEventSink(nullptr); }

// Any id other than 1 to 3, such as 0 or 9, gives Timer4.
const Timer& Tool::timer(int id) const {
  switch (id) {
    case 1:
      return *Timer1;
    case 2:
      return *Timer2;
    case 3:
      return *Timer3;
    default:
      return *Timer4;
  }
}

std::string Tool::modelLine(std::string_view suffix) const {
  std::string line(texts::kModelPrefix);
  line += ModelText;
  line += suffix;
  return line;
}

void Tool::FormCreate() {
  UidRead = false;
  services_.terminateCompanion();
  std::string caption(texts::kFormCaptionPrefix);
  caption += texts::kFirmwareVersion;
  caption += texts::kFormCaptionSuffix;
  view_.setText(Control::Form, caption);
  view_.setText(Control::B1, texts::kB1Caption);
  view_.setText(Control::L33, texts::kL33Caption);
  view_.setText(Control::L44, texts::kL44Caption);
}

void Tool::FormClose() {
  exchange_.forget();
  view_.updatePhase(UpdatePhase::Closed);
}

void Tool::Button1Click() { view_.clearLog(); }

void Tool::Button2Click() { exchange_.EraseChip(); }

void Tool::Button3Click() { exchange_.EraseOptions(); }

void Tool::Button4Click() {
  // If this throws, UidRead keeps its value.
  exchange_.WriteNumber();
  // The next poll reads and shows the unique ID again.
  UidRead = false;
}

void Tool::B5Click() { exchange_.SetWriteBits(); }

void Tool::Button6Click() { exchange_.ReadVersionAlt(); }

}  // namespace hidflash
