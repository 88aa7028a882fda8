/*
 * Turns each event into one line of time, kind and optional text, which add() echoes, keeps or
 * both; of() later searches only the kept lines.
 */
#include "sim/trace.h"

#include <ostream>

#include "platform/transfer_log.h"

namespace hidflash::sim {

std::string Trace::time(Micros t) { return transferTime(t); }

std::string Trace::hex(std::span<const std::uint8_t> bytes) { return transferHex(bytes); }

void Trace::add(std::string_view kind, std::string_view text) {
  if (!active()) return;
  std::string line = time(clock_());
  line += ' ';
  line += kind;
  if (!text.empty()) {
    line += ' ';
    line += text;
  }
  if (echo_ != nullptr) *echo_ << line << '\n';
  // Moved last, since the echo above still needs the text.
  if (keep_) lines_.push_back(std::move(line));
}

void Trace::addBytes(std::string_view kind, std::span<const std::uint8_t> bytes) {
  // Checked here too, so an inactive trace skips the hex formatting.
  if (!active()) return;
  add(kind, hex(bytes));
}

std::vector<std::string> Trace::of(std::string_view kind) const {
  std::vector<std::string> out;
  for (const std::string& line : lines_) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string_view rest = std::string_view(line).substr(space + 1);
    if (rest.substr(0, kind.size()) != kind) continue;
    if (rest.size() == kind.size()) {
      // A line without text still counts, as an empty string.
      out.emplace_back();
    } else if (rest[kind.size()] == ' ') {
      // Requiring the blank keeps "LOG" from matching "LOGCLEAR".
      out.emplace_back(rest.substr(kind.size() + 1));
    }
  }
  return out;
}

}  // namespace hidflash::sim
