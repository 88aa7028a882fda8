// The demo's second window: plug and unplug the simulated instrument and
// give it faults while the main window works with it.
#pragma once

#include <QWidget>
#include <memory>

#include "sim/instrument.h"
#include "sim/sim_hid.h"

class QLabel;
class QPushButton;
class QComboBox;

namespace hidflash::demo {

class DemoPanel final : public QWidget {
 public:
  // The controller may hold the instrument or not (the demo can start with
  // it unplugged).
  DemoPanel(sim::SimHidController& hid, std::shared_ptr<sim::Instrument> instrument,
            QWidget* parent = nullptr);

 private:
  // A fault that fires at the next transfer of `command` (0: of any command).
  void faultAtNext(sim::FaultKind kind, std::uint8_t command, std::uint64_t count);
  void refresh();
  // Whether the controller holds the instrument: a device object of its
  // present plug. (The instrument's own flag says only that it would answer.)
  [[nodiscard]] bool plugged() const;

  sim::SimHidController& hid_;
  std::shared_ptr<sim::Instrument> instrument_;
  QPushButton* plug_;
  QComboBox* status_;
  QLabel* state_;
};

// The reply style of the instrument: every command answers status 0 (fast),
// or echoes its command code (each exchange then waits 10 ms once more).
void setReplyStyle(sim::InstrumentConfig& config, bool echo);

}  // namespace hidflash::demo
