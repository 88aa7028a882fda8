// A recorded session played back against the tool in virtual time (the
// recording is made by platform/session_recorder.h).
//
// The recording stands in for the instrument, the system's HID layer and the
// operator: devices arrive and leave, input reports come and the operator
// presses and closes boxes in the recorded order, each as soon as the tool is
// back in its loop after the line before it was played; each transfer the
// tool makes must be the recorded one, on the same device, byte for byte and
// in order, and gets the recorded reply and result. The first difference ends
// the run and is reported with the recording's line and what the tool did.
// A recording is outside input: a broken one is refused with its line number
// before anything runs.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hid.h"
#include "sim/trace.h"

namespace hidflash::sim {

// A recording that cannot be read, with the number of the line at fault.
class RecordingError : public std::runtime_error {
 public:
  RecordingError(int line, const std::string& problem)
      : std::runtime_error("line " + std::to_string(line) + ": " + problem), line_(line) {}
  [[nodiscard]] int line() const { return line_; }

 private:
  int line_;
};

struct RecordLine {
  enum class Kind {
    Set,          // the tool sent a report: bytes, ok
    Get,          // the tool read a report: bytes (empty when failed), ok
    Arrival,      // device arrived (or was already listed: listedOnly)
    Removal,      // device left
    Change,       // the controller's one device change after a refresh
    CreateError,  // a device could not be opened: text
    Unavailable,  // the instrument is present but cannot be used: cause, code, path
    Input,        // an input report: reportId, bytes
    CheckOut,     // the tool claimed device: ok
    Press,        // the operator clicked: text (the button)
    Box,          // the tool opened a box: text
    BoxClosed,    // the operator closed the innermost box
    End,          // the tool ended normally
    Note,         // what the window showed: not played
  };
  int number = 0;  // line number in the file, from 1
  Micros time{0};
  Kind kind = Kind::Note;
  int device = 0;  // #n
  bool ok = true;
  bool listedOnly = false;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::size_t featureLength = 0;
  std::uint8_t reportId = 0;
  HidUnavailable cause = HidUnavailable::Failed;
  long code = 0;
  std::vector<std::uint8_t> bytes;
  std::string text;    // path, box text, button, create error, or the note
  std::string source;  // the line as written
};

struct Recording {
  std::string header;  // the first line: format, version, platform
  std::vector<RecordLine> lines;
  bool ended = false;  // has its END line
};

// Reads a recording; throws RecordingError for the first line that is not
// one (a truncated line, bytes that are not hex, time going back, a device
// used before it arrived or after it left, a box closed that was not open).
[[nodiscard]] Recording parseRecording(std::string_view text);

struct ReplayResult {
  bool matched = false;  // every line played and the tool did as recorded
  int linesPlayed = 0;
  // The first difference: the recording's line and what the tool did.
  int divergenceLine = 0;
  std::string recorded;
  std::string tool;
  std::string problem;
  Micros virtualTime{0};
};

struct ReplayOptions {
  // Print the tool's trace here while it runs (null: nothing).
  std::ostream* echo = nullptr;
  // How long the tool may go without doing what the next line needs before
  // the replay gives up, in virtual time.
  Micros stallLimit{120'000'000};
};

// Runs the tool from start-up against the recording.
[[nodiscard]] ReplayResult replay(const Recording& recording, const ReplayOptions& options = {});

// `hidflash-scenario --replay FILE` (FILE "-": standard input): reads the
// recording, replays it printing the tool's trace to `out` (unless quiet)
// and a closing line; a divergence is printed with the recording's line and
// the tool's side by side. Returns 0 when the tool did as recorded, 1 on a
// divergence, 2 when the recording cannot be read.
int replayCommand(const std::string& path, bool quiet, std::ostream& out, std::ostream& err);

}  // namespace hidflash::sim
