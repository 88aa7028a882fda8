/*
 * Turns one feature transfer into log text: transferLine puts time and direction in front of what
 * transferText builds from the outcome, the hex bytes and the cause.
 */
#include "platform/transfer_log.h"

#include <cstdio>

namespace hidflash {

std::string transferHex(std::span<const std::uint8_t> bytes) {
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

std::string transferTime(std::chrono::microseconds t) {
  const long long us = t.count();
  char buf[32];
  // The remainder is padded to three digits: 12005 us gives 12 and 5, printed as 12.005.
  std::snprintf(buf, sizeof buf, "%lld.%03lld", us / 1000, us % 1000);
  return buf;
}

std::string transferText(bool set, bool ok, std::span<const std::uint8_t> bytes,
                         std::string_view cause) {
  // Nothing of a failed read reached the tool: the bytes in the buffer are
  // not the instrument's.
  std::string text = !set && !ok ? std::string("FAIL not received") : transferHex(bytes);
  // A failed write keeps its bytes, as in "01 2A FAIL (cause)".
  if (set && !ok) text += " FAIL";
  if (!ok && !cause.empty()) {
    text += " (";
    text += cause;
    text += ')';
  }
  return text;
}

std::string transferLine(bool set, bool ok, std::span<const std::uint8_t> bytes,
                         std::string_view cause) {
  using Clock = std::chrono::steady_clock;
  // Set once, on the first call, so later lines count from there.
  static const Clock::time_point start = Clock::now();
  const auto t = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  return transferTime(t) + (set ? " SET " : " GET ") + transferText(set, ok, bytes, cause);
}

}  // namespace hidflash
