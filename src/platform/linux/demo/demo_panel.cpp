/*
 * Builds a grid of controls that act on a simulated instrument while another window works with it.
 * Plugging goes through the controller, whereas faults and the reply style are set on the shared
 * instrument itself. Nothing reports changes back to the panel, so a timer reads the state again
 * and rewrites the label and the plug button's text.
 */
#include "platform/linux/demo/demo_panel.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "protocol/commands.h"

namespace hidflash::demo {

void setReplyStyle(sim::InstrumentConfig& config, bool echo) {
  config.setAllStatus(echo ? sim::Status::Echo : sim::Status::Zero);
}

DemoPanel::DemoPanel(sim::SimHidController& hid, std::shared_ptr<sim::Instrument> instrument,
                     QWidget* parent)
    : QWidget(parent, Qt::Window), hid_(hid), instrument_(std::move(instrument)) {
  setWindowTitle("hidflash demo: simulated instrument");
  auto* grid = new QGridLayout(this);

  plug_ = new QPushButton("Unplug", this);
  plug_->setObjectName("plug");
  connect(plug_, &QPushButton::clicked, this, [this] {
    // The state is asked for at the click, not read from the button's text, which can be up to 200
    // ms old.
    if (plugged()) {
      hid_.unplug(instrument_);
    } else {
      hid_.plug(instrument_);
    }
    refresh();
  });
  grid->addWidget(plug_, 0, 0);

  status_ = new QComboBox(this);
  status_->addItem("Replies: status 0");
  status_->addItem("Replies: echo of the command");
  // Set before the signal is connected, so showing the present style does not rewrite the
  // configuration. One command's status stands for the style of them all.
  status_->setCurrentIndex(
      instrument_->config().replies[cmdReadBattery].status == sim::Status::Echo ? 1 : 0);
  connect(status_, &QComboBox::currentIndexChanged, this,
          [this](int index) { setReplyStyle(instrument_->config(), index == 1); });
  grid->addWidget(status_, 0, 1);

  struct FaultButton {
    const char* text;
    sim::FaultKind kind;
    std::uint8_t command;
    std::uint64_t count;
  };
  // Command 0 stands for any command. The count says how many times the fault strikes.
  static constexpr FaultButton kFaults[] = {
      {"Unplug at next block", sim::FaultKind::Unplug, cmdWriteBlock, 1},
      {"Checksum error at next block", sim::FaultKind::WrongChecksum, cmdWriteBlock, 1},
      {"Next 2 sends fail", sim::FaultKind::FailSet, 0, 2},
      {"Next 3 reads fail", sim::FaultKind::FailGet, 0, 3},
      {"Wrong echo at next block (x4)", sim::FaultKind::WrongEcho, cmdWriteBlock, 4},
  };
  // Row 0 is taken, so the buttons start at row 1, two to a row. The five faults end at row 3,
  // column 0, the input button takes column 1 beside them, and "Clear faults" opens row 4.
  int row = 1;
  int column = 0;
  for (const FaultButton& fault : kFaults) {
    auto* button = new QPushButton(fault.text, this);
    // The lambda holds its own copy of the table entry, so each button keeps its kind, command and
    // count.
    connect(button, &QPushButton::clicked, this,
            [this, fault] { faultAtNext(fault.kind, fault.command, fault.count); });
    grid->addWidget(button, row, column);
    if (++column == 2) {
      column = 0;
      ++row;
    }
  }
  auto* input = new QPushButton("Send an input report", this);
  connect(input, &QPushButton::clicked, this, [this] { hid_.inputReport(instrument_); });
  grid->addWidget(input, row, column);
  if (++column == 2) {
    column = 0;
    ++row;
  }
  auto* clear = new QPushButton("Clear faults", this);
  connect(clear, &QPushButton::clicked, this, [this] { instrument_->clearFaults(); });
  grid->addWidget(clear, row, column);

  state_ = new QLabel(this);
  state_->setObjectName("state");
  grid->addWidget(state_, row + 1, 0, 1, 2);

  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &DemoPanel::refresh);
  timer->start(200);
  refresh();
}

// Counts continue from what the instrument has already seen: after 7 block writes the rule gets 8,
// the next one. A read fault also uses the count of SETs, as its command is 0.
void DemoPanel::faultAtNext(sim::FaultKind kind, std::uint8_t command, std::uint64_t count) {
  sim::Fault fault;
  fault.kind = kind;
  fault.command = command;
  fault.count = count;
  // Rules arm at the n-th SET of their command, counted since the start.
  fault.at = (command == 0 ? instrument_->setCount() : instrument_->commandCount(command)) + 1;
  instrument_->addFault(fault);
}

bool DemoPanel::plugged() const { return hid_.deviceOf(instrument_) != nullptr; }

void DemoPanel::refresh() {
  plug_->setText(plugged() ? "Unplug" : "Plug in");
  state_->setText(QString("%1 · blocks written %2 · erases %3 · area %4 · invariant breaches %5")
                      .arg(plugged() ? "plugged in" : "unplugged")
                      .arg(instrument_->blocksWritten())
                      .arg(instrument_->erases())
                      .arg(instrument_->areaMatchesImage() ? "matches the image" : "differs")
                      .arg(instrument_->invariantBreaches()));
}

}  // namespace hidflash::demo
