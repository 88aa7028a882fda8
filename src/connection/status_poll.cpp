// The status poll: twice a second, while no update runs, read the instrument's
// valid flag, battery, unique ID (once per connection) and firmware version.
#include <string>

#include "app/mark_ledger.h"
#include "app/tool.h"
#include "protocol/commands.h"
#include "texts/texts.h"

namespace hidflash {

namespace {

// The battery reading is scaled by 1.0924 to millivolts; below 3600 mV the
// operator is asked to charge. Kept in integers: raw * 10924 / 10000.
constexpr std::uint32_t kMillivoltScale = 10924;
constexpr std::uint32_t kScaleDivisor = 10000;
constexpr std::uint32_t kLowBatteryMillivolts = 3600;

// Each byte of the unique ID is shown with its two halves swapped, as two
// upper-case hexadecimal digits.
std::string uidText(const UidReading& uid) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (const std::uint8_t b : uid.bytes) {
    text += kHex[b & 0x0F];
    text += kHex[b >> 4];
  }
  return text;
}

// Each reply byte is one character code (0-255); shown as UTF-8.
std::string versionText(const VersionReading& version) {
  std::string text;
  for (const std::uint8_t c : version.chars) {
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
  // A tick inside the box of the poll's own mark write waits for that write,
  // but only while nothing has happened since: once a newer update has
  // started or the connection has changed (the instrument removed, or found
  // again as another device object), the poll runs again, so the window
  // shows the removal, the new connection or the newer update's end, and
  // the old write, when its box closes, finds itself stale and ends its tick.
  if (marks_.remarkPending(updateGeneration_, exchange_.currentDevice())) return;
  // The poll runs only when no update does (an update stops it, and a removal
  // starts it after stopping the update): a handler of an earlier update
  // still waiting in a box must not act when its box closes.
  ++updateGeneration_;
  PollSeen = true;
  if (!exchange_.currentDevice()) {
    view_.setText(Control::Label1, texts::kConnectDevice);
    view_.setB1Enabled(false);
    return;
  }
  view_.setText(Control::Label1, "");
  Timer2->stop();
  Timer3->stop();

  std::uint8_t validFlag = 0;
  bool lowBattery = false;
  VersionReading version;
  // The mark write below may show a box; a new update started meanwhile
  // takes over and this tick must not stop its timers.
  const std::uint64_t generation = updateGeneration_;
  // An instrument that an unfinished update erased and could not mark gets
  // the mark before anything else is read from it.
  bool owed = marks_.owes(exchange_.currentDevice());
  try {
    if (owed && !markAgain(generation)) return;
    if (!exchange_.ReadCell(ValidFlagCell, 1)) return;
    validFlag = exchange_.cellValue(0);

    const BatteryReading battery = exchange_.ReadBattery();
    const std::uint32_t raw = battery.raw;
    // The warning stays in the status line in place of the version (below),
    // so it is given only for a voltage the instrument has just answered: a
    // read that gave up leaves an earlier command's bytes in the reply.
    lowBattery = battery.ok && raw * kMillivoltScale < kLowBatteryMillivolts * kScaleDivisor;
    if (lowBattery) view_.setText(Control::Label1, texts::kChargeBattery);
    view_.setText(Control::L3, std::to_string(raw * kMillivoltScale / kScaleDivisor) +
                                   std::string(texts::kMillivolts));

    exchange_.WriteNumber();

    if (!UidRead) {
      UidRead = true;
      const UidReading uid = exchange_.ReadUid();
      if (uid.ok) {
        // Status 1 here: the instrument has no unique ID to give.
        if (uid.none) return;
        const std::string text = uidText(uid);
        marks_.noteUid(exchange_.currentDevice(), text);
        view_.setText(Control::E1, text);
        view_.setB1Enabled(true);
      } else {
        view_.setText(Control::E1, texts::kNoUid);
        // While a mark is owed, only the ID tells whether this instrument is
        // the one owed it: it is asked for again on the next tick, not left
        // unknown for the whole connection.
        if (marks_.any()) UidRead = false;
      }
    }

    // Only now, on a new connection, is it known which instrument this is.
    if (!owed && marks_.owes(exchange_.currentDevice())) {
      owed = true;
      if (!markAgain(generation)) return;
    }

    version = exchange_.ReadVersion();
  } catch (const std::exception&) {
    return;
  }

  // Characters 2, 4 and 5 of "G1.16" make the number 116.
  if (!isDigit(version.chars[1]) || !isDigit(version.chars[3]) || !isDigit(version.chars[4])) {
    view_.setText(Control::Label1, texts::kReloadFirmware);
    return;
  }
  // Never "current" for an instrument that may still hold an area this tool
  // erased and did not finish, until an update completes on it.
  const bool current =
      validFlag == kValidFlagValid && !owed && !marks_.mayOwe(exchange_.currentDevice());
  // The low-battery warning stays in the status line rather than the
  // current version: an update started on a flat battery may die half way.
  // A request to reload the firmware matters more and takes its place.
  if (!current || !lowBattery) {
    const std::string_view prefix =
        current ? texts::kCurrentVersion : texts::kReloadFirmwareVersion;
    view_.setText(Control::Label1, std::string(prefix) + versionText(version));
  }

  exchange_.ReadCell(kPollCell, 2);
}

bool Tool::markAgain(std::uint64_t generation) {
  const HidDevicePtr device = exchange_.currentDevice();
  const std::string uid = marks_.uidOf(device);
  bool marked = false;
  {
    const MarkLedger::RemarkScope writing = marks_.remark(generation, device);
    marked = exchange_.WriteCell(ValidFlagCell, kValidFlagUpdating);
  }
  if (marked) marks_.settle(device, uid);
  return !stale(generation);
}

}  // namespace hidflash
