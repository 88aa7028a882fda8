// The carried image's blocks as the instrument acknowledges them, for tests
// that aim a fault where a stale checksum would pass for a fresh one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "update/firmware_image.h"

namespace hidflash::test {

// The checksum the instrument answers block `index` (0-based) with, sent
// plain by the instrument kind: address bytes, P4 = 23 and the 16 bytes.
inline std::uint16_t blockChecksum(std::size_t index) {
  const std::uint32_t address = kImageStart + static_cast<std::uint32_t>(index * kBlockSize);
  unsigned sum = (address >> 16 & 0xFF) + (address >> 8 & 0xFF) + (address & 0xFF) + 23;
  const auto image = FirmwareImage();
  for (std::size_t i = 0; i < kBlockSize; ++i) sum += image[index * kBlockSize + i];
  return static_cast<std::uint16_t>(sum);
}

// The block writes (numbered from 1, as faults count them) whose checksum
// equals the block's before: there a block that never reached the instrument
// would find its own checksum in the reply buffer.
inline std::vector<std::uint64_t> blocksLikeTheOneBefore() {
  std::vector<std::uint64_t> out;
  for (std::size_t k = 1; k < kBlockCount; ++k) {
    if (blockChecksum(k) == blockChecksum(k - 1)) out.push_back(k + 1);
  }
  return out;
}

}  // namespace hidflash::test
