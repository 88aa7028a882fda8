/*
 * Forwards one device's input reports from a thread of its own to the target window, one at a
 * time, until stopped or the device fails.
 */
#include "platform/windows/hid/input_reader.h"

namespace hidflash::win {

void InputReader::stop() {
  // Set before the event, so a thread woken by it already sees the flag.
  stopping = true;
  SetEvent(stopEvent);
}

void InputReader::run() {
  for (;;) {
    const std::size_t length = stream->read(buffer, stopEvent);
    if (length == 0 || stopping) return;
    // Returns when the UI thread has run the handler.
    SendMessageW(target, kInputReportMessage, reinterpret_cast<WPARAM>(this),
                 static_cast<LPARAM>(length));
  }
}

DWORD WINAPI InputReader::main(void* param) {
  auto* handOver = static_cast<std::shared_ptr<InputReader>*>(param);
  const std::shared_ptr<InputReader> self = std::move(*handOver);
  delete handOver;
  self->run();
  return 0;
}

}  // namespace hidflash::win
