// The firmware image the tool carries for the instrument's application area.
// It is stored enciphered and sent exactly as stored; the tool never looks
// inside it. The bytes are built into the executable (see firmware/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hidflash {

// The application area: instrument addresses [0x6000, 0x20000).
inline constexpr std::uint32_t kImageStart = 0x6000;
inline constexpr std::uint32_t kImageEnd = 0x20000;
inline constexpr std::size_t kImageSize = kImageEnd - kImageStart;  // 106,496
inline constexpr std::size_t kBlockSize = 16;
inline constexpr std::size_t kBlockCount = kImageSize / kBlockSize;  // 6,656

// Byte k belongs at instrument address kImageStart + k.
std::span<const std::uint8_t> FirmwareImage();

}  // namespace hidflash
