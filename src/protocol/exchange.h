// The command exchange with the instrument and every command the tool sends.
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
// way, so the carried-over bytes are part of what goes over the wire. Only the
// commands below write the request (commands.cpp: one function per command,
// each with the bytes it sets); everyone else reads the reply through reply()
// or, better, through a command's typed result.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "platform/hid.h"
#include "platform/services.h"
#include "platform/view.h"
#include "protocol/commands.h"
#include "protocol/feature_report.h"

namespace hidflash {

// Raised by an exchange when no instrument is current. Handlers that talk to
// the instrument catch it; from a service button it reaches the window's
// default error box.
class NoDeviceError : public std::runtime_error {
 public:
  NoDeviceError();
};

// What a command read back. `ok` is the exchange's result; the values are
// taken from the reply buffer either way, as it stands after the exchange
// (after a failed exchange: what an earlier command left there).
struct BatteryReading {
  bool ok = false;
  std::uint16_t raw = 0;  // reply bytes 1 (high) and 2 (low)
};

struct UidReading {
  bool ok = false;
  bool none = false;  // status 1: the instrument has no unique ID to give
  std::array<std::uint8_t, kUidLength> bytes{};  // reply bytes 1-12
};

struct VersionReading {
  bool ok = false;
  std::array<std::uint8_t, kVersionLength> chars{};  // reply bytes 1-5
};

struct ProtectionReading {
  bool ok = false;
  bool protectionSet = false;  // reply byte 5 is 208 or 225
  bool writeBitsSet = false;   // reply byte 4 is 224
};

struct BlockWrite {
  bool ok = false;
  // The instrument answered this block's own request with a finished status
  // (also when its echo kept differing and the "write error" box was shown).
  // When the exchange gave up (no send went through, no reply, busy to the
  // end), the reply buffer holds an earlier answer, often the checksum of the
  // block before, which may equal this block's.
  bool replied = false;
  std::uint16_t expected = 0;  // the checksum the block must come back with
  std::uint16_t answered = 0;  // reply bytes 1 (low) and 2 (high)
  [[nodiscard]] bool acknowledged() const { return replied && expected == answered; }
};

class Exchange {
 public:
  Exchange(Services& services, View& view) : services_(services), view_(view) {}

  // The one claimed instrument, or none. Set by connection tracking.
  [[nodiscard]] const HidDevicePtr& currentDevice() const { return CurrentDevice; }
  void claim(const HidDevicePtr& device) {
    dropTransfersAhead();
    noBatches_ = nullptr;
    CurrentDevice = device;
  }
  void forget() {
    dropTransfersAhead();
    CurrentDevice.reset();
  }

  // Sends `code` with the request buffer as it stands and waits for the
  // instrument to finish. With `verify`, request bytes 5-20 must come back in
  // the reply, else the request is sent again. True when the exchange
  // finished; false when it was abandoned (its log lines or the "write error"
  // box tell the operator why). After a true result the reply Code byte is 0
  // or 1 (an echoed command code reads as 1). Throws NoDeviceError when no
  // instrument is current.
  bool SendCommand(std::uint8_t code, bool verify);
  // Whether the last SendCommand ended on a finished status read in answer
  // to its own request: true after a true result, and after the "write
  // error" box; false when it gave up (the reply buffer then holds what an
  // earlier exchange, or a busy answer, left there).
  [[nodiscard]] bool replied() const { return replied_; }

  // The reply buffer as the last exchange left it, for reading.
  [[nodiscard]] const FeatureReport& reply() const { return ReplyReport; }

  // The commands. Each sets its own request bytes and leaves the others as
  // they are. Unless said otherwise they throw NoDeviceError when no
  // instrument is current.

  // Reads `count` parameter cells from `address`; cellValue(n) then gives
  // the n-th. False when the exchange failed or raised an error.
  bool ReadCell(std::uint16_t address, std::uint8_t count);
  [[nodiscard]] std::uint8_t cellValue(std::size_t n) const { return ReplyReport[1 + n]; }

  // Writes one parameter cell with a verified exchange and then gives the
  // instrument 5 ms to store it. Returns the exchange's result; false also
  // when the exchange raised an error (no wait then).
  bool WriteCell(std::uint16_t address, std::uint8_t value);

  BatteryReading ReadBattery();
  bool WriteNumber();  // also Button4 (the caller clears UidRead)
  UidReading ReadUid();
  VersionReading ReadVersion();
  ProtectionReading ReadProtection();
  // True when the exchange finished and the instrument confirmed the erase
  // (reply bytes 1 and 2 both 255).
  bool EraseApp();
  // Programs the 16 bytes of `data` at `address`. P4 is set to 23 only for a
  // device of kInstrumentKind (for any other the byte carries over and still
  // counts in the checksum). A non-zero `checksumBias` sends the block
  // scrambled: D2 and D4 exchanged, marker 68, checksum raised by the bias.
  BlockWrite WriteBlock(std::uint32_t address,
                        std::span<const std::uint8_t, FeatureReport::kDataLength> data,
                        std::uint8_t deviceKind, std::uint8_t checksumBias);

  // Makes the transfers of the WriteBlock calls for the blocks of `data` (a
  // whole number of them, the first at `address`) ahead of those calls, as
  // one batch on the current device (HidDevice::runBatch), `interval` between
  // one block's answer and the next block's request. The batch goes only as
  // far as every block is answered at once: it ends after the first transfer
  // that fails, a status other than finished, a wrong echo or a wrong
  // checksum. The WriteBlock calls that follow, for the same blocks in order,
  // then take those transfers as they were made instead of making them, and
  // go on from there as they always do (a retry, a status read again, a box).
  // So the instrument gets the same transfers as from WriteBlock alone, while
  // a back end that hands every transfer to a thread of its own hands over
  // once for the batch. Does nothing where the device takes no batch. Throws
  // NoDeviceError when no instrument is current.
  void WriteBlocksAhead(std::uint32_t address, std::span<const std::uint8_t> data,
                        std::uint8_t deviceKind, std::uint8_t checksumBias,
                        std::chrono::milliseconds interval);
  // Whether transfers made ahead still wait for their WriteBlock call.
  [[nodiscard]] bool hasTransfersAhead() const { return aheadNext_ < ahead_.size(); }
  // Forgets the transfers made ahead that no call took.
  void dropTransfersAhead() {
    ahead_.clear();
    aheadNext_ = 0;
  }

  // The service commands behind the hidden buttons. No error handling of
  // their own: NoDeviceError reaches the caller.
  void EraseChip();       // Button2
  void EraseOptions();    // Button3
  void SetWriteBits();    // B5
  void ReadVersionAlt();  // Button6

 private:
  enum class StatusWait { Done, GaveUp, Lost };

  // One transfer made ahead: a SET as sent, or a GET as read.
  struct Ahead {
    bool set = false;
    bool ok = false;
    FeatureReport bytes;
  };
  // The next transfer made ahead, when it is of this kind; any other call
  // drops them all. They are the current device's: claim() and forget()
  // drop them.
  const Ahead* takeAhead(bool set);
  // Whether `reply`, read right after `request`, ends the exchange at once:
  // status finished (0 or 1) and the 16 data bytes echoed.
  [[nodiscard]] static bool answeredAtOnce(const FeatureReport& request,
                                           const FeatureReport& reply);
  // The status byte a status read goes out with the first time.
  static void presetFirstRead(FeatureReport& reply);
  // Report ID and command code, as every request goes out.
  static void setCommand(FeatureReport& request, std::uint8_t code);

  bool sendRequest(std::uint8_t code);
  StatusWait waitForStatus(std::uint8_t code, std::uint8_t& attempts);
  bool readStatus();
  [[nodiscard]] bool echoMatches() const;
  bool send();
  bool get();
  // The current device, or throws NoDeviceError.
  HidDevice& device();
  void log(std::string_view text, int code = -1);

  // Reply bytes 1 to N, where the read commands answer.
  template <std::size_t N>
  [[nodiscard]] std::array<std::uint8_t, N> replyValues() const {
    std::array<std::uint8_t, N> values{};
    std::copy_n(ReplyReport.bytes.begin() + 1, N, values.begin());
    return values;
  }
  void setCell(std::uint16_t address, std::uint8_t count);
  void setVersionQuery(std::uint8_t p1, std::uint8_t p2, std::uint8_t p3);

  Services& services_;
  View& view_;
  HidDevicePtr CurrentDevice;
  FeatureReport RequestReport;
  FeatureReport ReplyReport;
  bool replied_ = false;
  std::vector<Ahead> ahead_;
  std::size_t aheadNext_ = 0;
  // The current device, once it has refused a batch.
  const HidDevice* noBatches_ = nullptr;
};

}  // namespace hidflash
