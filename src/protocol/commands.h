// The instrument's one-byte command codes, the values its commands carry and
// answer with, and its parameter cells. The bytes each command sets are in
// commands.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hidflash {

inline constexpr std::uint8_t cmdReadUid = 9;
inline constexpr std::uint8_t cmdReadProtection = 19;
inline constexpr std::uint8_t cmdWriteNumber = 20;
inline constexpr std::uint8_t cmdEraseApp = 25;
inline constexpr std::uint8_t cmdEraseChip = 28;
inline constexpr std::uint8_t cmdReadBattery = 45;
inline constexpr std::uint8_t cmdWriteCell = 63;
inline constexpr std::uint8_t cmdEraseOptions = 65;
inline constexpr std::uint8_t cmdWriteBlock = 68;
inline constexpr std::uint8_t cmdReadCell = 71;
inline constexpr std::uint8_t cmdReadVersion = 75;
inline constexpr std::uint8_t cmdSetWriteBits = 77;

// P1 of the cell commands: selects the parameter-cell space.
inline constexpr std::uint8_t kCellSpace = 10;

// Cell 254: 1 = the firmware is valid; 136 = an update started and has not
// finished. The instrument's boot code starts the application only when 1.
inline constexpr std::uint16_t ValidFlagCell = 254;
inline constexpr std::uint8_t kValidFlagValid = 1;
inline constexpr std::uint8_t kValidFlagUpdating = 136;
// Cells 252-253 are read in every poll; their values are not used.
inline constexpr std::uint16_t kPollCell = 252;

// USB identifiers of the instrument.
inline constexpr std::uint16_t kInstrumentVendorId = 0xFF4D;
inline constexpr std::uint16_t kInstrumentProductId = 0xF521;
// The device kind connection tracking records for the instrument; a block
// write sets P4 only for this kind.
inline constexpr std::uint8_t kInstrumentKind = 17;

// Lengths of what the read commands answer with.
inline constexpr std::size_t kUidLength = 12;
inline constexpr std::size_t kVersionLength = 5;

// An instrument found without protection bits takes its blocks scrambled
// (D2 and D4 exchanged, marker 68) and answers with a checksum this much
// higher.
inline constexpr std::uint8_t kScrambledChecksumBias = 56;

}  // namespace hidflash
