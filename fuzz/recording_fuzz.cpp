// libFuzzer target: a recording of a session is outside input (an operator's
// bug report). The fuzzer's bytes are read as a recording; one that reads is
// played back against the whole tool in virtual time. A recording that is not
// one must be refused with its line number; any crash, hang, overrun or
// undefined behaviour is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hidflash::sim;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Recording recording;
  try {
    recording = parseRecording(text);
  } catch (const RecordingError& error) {
    if (error.line() < 1) __builtin_trap();
    return 0;
  }
  ReplayOptions options;
  // The tool gives up on a silent recording sooner than a developer would.
  options.stallLimit = Micros(5'000'000);
  const ReplayResult result = replay(recording, options);
  if (!result.matched && result.divergenceLine < 1) __builtin_trap();
  return 0;
}
