// The status poll: twice a second, while no update runs, read the instrument's
// valid flag, battery, unique ID (once per connection) and firmware version.
#include <string>

#include "app/texts.h"
#include "app/tool.h"
#include "protocol/commands.h"

namespace hidflash {

namespace {

constexpr std::size_t kUidLength = 12;
constexpr std::size_t kVersionLength = 5;
// The battery reading is scaled by 1.0924 to millivolts; below 3600 mV the
// operator is asked to charge. Kept in integers: raw * 10924 / 10000.
constexpr std::uint32_t kMillivoltScale = 10924;
constexpr std::uint32_t kScaleDivisor = 10000;
constexpr std::uint32_t kLowBatteryMillivolts = 3600;

// Each byte of the unique ID is shown with its two halves swapped, as two
// upper-case hexadecimal digits.
std::string uidText(const FeatureReport& reply) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 1; i <= kUidLength; ++i) {
    const std::uint8_t b = reply[i];
    text += kHex[b & 0x0F];
    text += kHex[b >> 4];
  }
  return text;
}

// Each reply byte is one character code (0-255); shown as UTF-8.
std::string versionText(const FeatureReport& reply) {
  std::string text;
  for (std::size_t i = 1; i <= kVersionLength; ++i) {
    const std::uint8_t c = reply[i];
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

bool isDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

}  // namespace

void Tool::Timer1Timer() {
  // A tick inside the box of the poll's own mark write waits for that write.
  if (Remarking) return;
  // The poll runs only when no update does (an update stops it, and a removal
  // starts it after stopping the update): a handler of an earlier update
  // still waiting in a box must not act when its box closes.
  ++UpdateGeneration;
  PollSeen = true;
  if (!exchange_.CurrentDevice) {
    view_.setText(Control::Label1, texts::kConnectDevice);
    view_.setB1Enabled(false);
    return;
  }
  view_.setText(Control::Label1, "");
  Timer2->stop();
  Timer3->stop();

  FeatureReport& request = exchange_.RequestReport;
  FeatureReport& reply = exchange_.ReplyReport;
  std::uint8_t validFlag = 0;
  // The mark write below may show a box; a new update started meanwhile
  // takes over and this tick must not stop its timers.
  const std::uint64_t generation = UpdateGeneration;
  // An instrument that an unfinished update erased and could not mark gets
  // the mark before anything else is read from it.
  bool owed = owesMark();
  try {
    if (owed && !markAgain(generation)) return;
    if (!exchange_.ReadCell(ValidFlagCell, 1)) return;
    validFlag = reply[1];

    exchange_.SendCommand(cmdReadBattery, false);
    const std::uint32_t raw = reply[1] * 256U + reply[2];
    if (raw * kMillivoltScale < kLowBatteryMillivolts * kScaleDivisor) {
      view_.setText(Control::Label1, texts::kChargeBattery);
    }
    view_.setText(Control::L3, std::to_string(raw * kMillivoltScale / kScaleDivisor) +
                                   std::string(texts::kMillivolts));

    request.P1() = 130;
    exchange_.SendCommand(cmdWriteNumber, false);

    if (!UidRead) {
      UidRead = true;
      if (exchange_.SendCommand(cmdReadUid, false)) {
        // Status 1 here: the instrument has no unique ID to give.
        if (reply.Code() == 1) return;
        ConnectionUid = uidText(reply);
        ConnectionDevice = exchange_.CurrentDevice;
        view_.setText(Control::E1, ConnectionUid);
        view_.setB1Enabled(true);
      } else {
        view_.setText(Control::E1, texts::kNoUid);
      }
    }

    // Only now, on a new connection, is it known which instrument this is.
    if (!owed && owesMark()) {
      owed = true;
      if (!markAgain(generation)) return;
    }

    request.P1() = 255;
    request.P2() = 255;
    request.P3() = 255;
    exchange_.SendCommand(cmdReadVersion, false);
  } catch (const std::exception&) {
    return;
  }

  // Characters 2, 4 and 5 of "G1.16" make the number 116.
  // The version text is in reply bytes 1-5; nothing has been sent since.
  if (!isDigit(reply[2]) || !isDigit(reply[4]) || !isDigit(reply[5])) {
    view_.setText(Control::Label1, texts::kReloadFirmware);
    return;
  }
  // Never "current" for an instrument that may still hold an area this tool
  // erased and did not finish, until an update completes on it.
  const bool current = validFlag == kValidFlagValid && !owed && !owesMark(true);
  const std::string_view prefix = current ? texts::kCurrentVersion : texts::kReloadFirmwareVersion;
  view_.setText(Control::Label1, std::string(prefix) + versionText(reply));

  exchange_.ReadCell(kPollCell, 2);
}

}  // namespace hidflash
