#include "sim/trace.h"

#include <cstdio>
#include <ostream>

namespace hidflash::sim {

std::string Trace::time(Micros t) {
  const long long us = t.count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", us / 1000, us % 1000);
  return buf;
}

std::string Trace::hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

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
  if (keep_) lines_.push_back(std::move(line));
}

void Trace::addBytes(std::string_view kind, std::span<const std::uint8_t> bytes) {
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
      out.emplace_back();
    } else if (rest[kind.size()] == ' ') {
      out.emplace_back(rest.substr(kind.size() + 1));
    }
  }
  return out;
}

}  // namespace hidflash::sim
