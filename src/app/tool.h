// The tool: its state and every event handler of the main window.
//
// One Tool exists per window. It owns no window and no device layer: a back
// end (Qt, Win32, or the virtual loop of the tests) creates it with the
// services, the HID controller and the view, then delivers each event to the
// handler of the same name, one at a time, on the UI thread. Each handler is
// defined in the folder of the subsystem it belongs to:
//
//   FormCreate, FormClose, Button1Click  app/tool.cpp                window, log clearing
//   Button2Click ... Button6Click        app/tool.cpp                hidden service buttons
//                                                                    (their errors escape)
//   HIDArrival ... HIDDeviceCreateError  connection/connection.cpp   the HID controller's events
//   Timer1Timer                          connection/status_poll.cpp  the status poll
//   B1Click, Timer2Timer, Timer3Timer    update/update.cpp           update start, blocks,
//                                                                    completion
//
// The bytes of every command they send are in protocol/commands.cpp. The
// not-valid marks owed to instruments, which the update makes and the poll
// pays, are kept in app/mark_ledger.h.
//
// Construction creates the four timers and starts Timer1, as the window does
// when it is created; FormCreate follows, then the controller's first pass.
//
// Phases and their timers (one timer per phase; the handlers below start and
// stop them):
//
//   phase       timer              started by                   stopped by
//   poll        Timer1 (500 ms)    construction, Timer3Timer,   B1Click
//                                  HIDRemoval, abandonUpdate
//   blocks      Timer2 (1 ms)      B1Click (instrument ready),  Timer2Timer (each tick, first),
//                                  Timer2Timer (block acked)    Timer1Timer, HIDRemoval,
//                                                               abandonUpdate
//   completion  Timer3 (2 ms)      Timer2Timer (after the       Timer3Timer (first), B1Click,
//                                  last block)                  Timer1Timer, HIDRemoval,
//                                                               abandonUpdate
//   (none)      Timer4 (2000 ms)   never                        -
//
// abandonUpdate (B1Click and Timer2Timer, when an update will not go on)
// stops Timer2 and Timer3 and starts Timer1.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/mark_ledger.h"
#include "platform/hid.h"
#include "platform/services.h"
#include "platform/view.h"
#include "protocol/exchange.h"

namespace hidflash {

// Timer2's interval: the instrument gets at least this long between its
// answer to one block and the next block.
inline constexpr std::chrono::milliseconds kBlockInterval{1};
// At most this many blocks go out between two ticks of Timer2, as one batch
// where the device takes batches (HidDevice::runBatch), kBlockInterval apart:
// about 35 ms at the instrument's pace, a step of two pixels or so on the
// progress bar. Events that come meanwhile wait for the batch's end.
inline constexpr std::uint32_t kBlocksAhead = 32;

class Tool : public HidEvents {
 public:
  Tool(Services& services, HidController& hid, View& view);
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;
  ~Tool() override;

  // Window.
  void FormCreate();
  void FormClose();
  void B1Click();
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Button4Click();
  void B5Click();
  void Button6Click();

  // Timers.
  void Timer1Timer();
  void Timer2Timer();
  void Timer3Timer();

  // HID controller.
  void HIDArrival(const HidDevicePtr& device) override;
  bool HIDEnumerate(const HidDevicePtr& device, int index);
  void HIDRemoval(const HidDevicePtr& device) override;
  void HIDDeviceChange() override;
  void HIDDeviceData(const HidDevicePtr& device, std::uint8_t reportId,
                     std::span<const std::uint8_t> data) override;
  void HIDDeviceCreateError(const std::string& info, bool& handled, bool& retryCreate) override;
  void HIDDeviceUnavailable(const std::string& path, HidUnavailable cause, long code) override;

  // Read-only views for back ends, tests and traces.
  [[nodiscard]] const HidDevicePtr& currentDevice() const { return exchange_.currentDevice(); }
  [[nodiscard]] Exchange& exchange() { return exchange_; }
  [[nodiscard]] const Timer& timer(int id) const;
  [[nodiscard]] bool uidRead() const { return UidRead; }
  [[nodiscard]] std::uint8_t checksumBias() const { return ChecksumBias; }
  [[nodiscard]] std::uint32_t writeAddress() const { return WriteAddress; }
  // Counts update starts and poll ticks (a poll tick means no update runs).
  [[nodiscard]] std::uint64_t updateGeneration() const { return updateGeneration_; }
  // Whether an instrument erased by an unfinished update still lacks the
  // not-valid mark (it may hold 1 over an erased or partial area).
  [[nodiscard]] bool markOwed() const { return marks_.any(); }

 private:
  void log(std::string_view text) { view_.appendLog(text); }
  [[nodiscard]] std::string modelLine(std::string_view suffix) const;
  // Ends an update that will not go on: the poll runs again so the window
  // shows the instrument's true state and the operator can start over.
  void abandonUpdate();
  // A handler that showed a message box finds, when it goes on, whether the
  // update it works for is still the current one. Boxes run a nested loop:
  // meanwhile the instrument may have been removed and a new update started,
  // and the old handler must then leave the timers and the state alone.
  [[nodiscard]] bool stale(std::uint64_t generation) const {
    return generation != updateGeneration_;
  }

  // The poll writes an owed not-valid mark to the current instrument again
  // (connection/status_poll.cpp). False when a newer update started, or the
  // instrument went, while the write's box was open.
  bool markAgain(std::uint64_t generation);

  // Writes the block at WriteAddress and moves on (update/update.cpp). False
  // when the update does not go on from this tick.
  bool writeNextBlock(std::uint64_t generation);

  Services& services_;
  HidController& hid_;
  View& view_;
  Exchange exchange_;

  std::unique_ptr<Timer> Timer1;  // 500 ms: status poll
  std::unique_ptr<Timer> Timer2;  // kBlockInterval: the next firmware blocks
  std::unique_ptr<Timer> Timer3;  // 2 ms: update completion
  std::unique_ptr<Timer> Timer4;  // 2000 ms: never started

  // Connection.
  bool UidRead = false;    // the unique ID was requested for this connection
  bool Announced = false;  // caption and log line given since the last arrival
  bool PollSeen = false;   // a poll ran since the instrument was found
  std::string ModelText;
  std::uint8_t DeviceKind = 0;

  // Update.
  std::uint32_t ImageStart = 0;
  std::uint32_t ImageEnd = 0;
  std::uint32_t WriteAddress = 0;
  std::uint8_t ChecksumBias = 0;
  std::uint64_t updateGeneration_ = 0;

  // The marks owed and the connection's identity, shared by the update and
  // the poll.
  MarkLedger marks_;
};

}  // namespace hidflash
