// The command exchange with the instrument and the commands built on it.
//
// Every conversation with the instrument goes through SendCommand: write the
// request report carrying a command code, read the instrument's report back
// until its status says it has finished, optionally check that the 16 data
// bytes came back as sent, and retry within a small shared budget. It blocks
// the UI thread for the whole exchange.
//
// The two report buffers live as long as the tool and are never cleared: a
// command sets only the request bytes it needs and every other byte goes out
// as the previous command left it. The instrument has always been driven this
// way, so the carried-over bytes are part of what goes over the wire.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "platform/hid.h"
#include "platform/services.h"
#include "platform/view.h"
#include "protocol/feature_report.h"

namespace hidflash {

// Raised by an exchange when no instrument is current. Handlers that talk to
// the instrument catch it; from a service button it reaches the window's
// default error box.
class NoDeviceError : public std::runtime_error {
 public:
  NoDeviceError();
};

class Exchange {
 public:
  Exchange(Services& services, View& view) : services_(services), view_(view) {}

  // The one claimed instrument, or none. Set by connection tracking.
  HidDevicePtr CurrentDevice;
  FeatureReport RequestReport;
  FeatureReport ReplyReport;

  // Sends `code` with the request buffer as it stands and waits for the
  // instrument to finish. With `verify`, request bytes 5-20 must come back in
  // the reply, else the request is sent again. True when the exchange
  // finished; false when it was abandoned (its log lines or the "write error"
  // box tell the operator why). After a true result the reply Code byte is 0
  // or 1 (an echoed command code reads as 1). Throws NoDeviceError when no
  // instrument is current.
  bool SendCommand(std::uint8_t code, bool verify);

  // Reads `count` parameter cells from `address` into reply bytes 1 onwards.
  // False when the exchange failed or raised an error.
  bool ReadCell(std::uint16_t address, std::uint8_t count);

  // Writes one parameter cell with a verified exchange and then gives the
  // instrument 5 ms to store it. Returns the exchange's result; false also
  // when the exchange raised an error (no wait then).
  bool WriteCell(std::uint16_t address, std::uint8_t value);

  // The service commands behind the hidden buttons. No error handling of
  // their own: NoDeviceError reaches the caller.
  void EraseChip();       // Button2
  void EraseOptions();    // Button3
  void WriteNumber();     // Button4 (the caller clears UidRead)
  void SetWriteBits();    // B5
  void ReadVersionAlt();  // Button6

 private:
  bool send();
  bool get();
  // The length the current device reports, or throws NoDeviceError.
  HidDevice& device();
  void log(std::string_view text, int code = -1);

  Services& services_;
  View& view_;
};

}  // namespace hidflash
