// The instrument's 25-byte feature report, report-ID byte included.
//
//   byte 0      report ID (always 0 for the instrument)
//   bytes 1-4   P1-P4: parameters of a request, first reply values
//   bytes 5-20  D0-D15: data of a request; echo or further reply values
//   byte 21     D16: block marker of a block write
//   bytes 22-23 D17-D18: never written by the tool
//   byte 24     Code: command code in a request, status in a reply
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace hidflash {

struct FeatureReport {
  static constexpr std::size_t kLength = 25;
  static constexpr std::size_t kDataOffset = 5;   // D0
  static constexpr std::size_t kDataLength = 16;  // D0-D15: data and echo
  static constexpr std::size_t kCodeOffset = 24;

  std::array<std::uint8_t, kLength> bytes{};

  std::uint8_t& operator[](std::size_t index) { return bytes[index]; }
  std::uint8_t operator[](std::size_t index) const { return bytes[index]; }

  std::uint8_t& P1() { return bytes[1]; }
  std::uint8_t& P2() { return bytes[2]; }
  std::uint8_t& P3() { return bytes[3]; }
  std::uint8_t& P4() { return bytes[4]; }
  // D0 to D18.
  std::uint8_t& D(std::size_t n) { return bytes[kDataOffset + n]; }
  [[nodiscard]] std::uint8_t D(std::size_t n) const { return bytes[kDataOffset + n]; }
  std::uint8_t& Code() { return bytes[kCodeOffset]; }
  [[nodiscard]] std::uint8_t Code() const { return bytes[kCodeOffset]; }

  std::span<std::uint8_t> span() { return bytes; }
  [[nodiscard]] std::span<const std::uint8_t> span() const { return bytes; }
};

}  // namespace hidflash
