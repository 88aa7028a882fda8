// Reading a HID report descriptor for the two facts the back end needs: the
// length of the largest feature report and whether reports carry an ID byte.
//
// The descriptor comes from the device, so the parser treats it as hostile:
// it reads each byte at most once, never past the end, keeps a fixed amount of
// state, and stops at the first item that does not fit or makes no sense.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hidflash::lin {

// The longest feature report, report-ID byte included, that one hidraw
// ioctl carries: the request encodes the buffer's length in a 14-bit field
// (HIDIOCSFEATURE(len) / HIDIOCGFEATURE(len)).
inline constexpr std::size_t kMaxFeatureReportLength = (std::size_t{1} << 14) - 1;

struct ReportDescriptorSummary {
  // Length of the largest feature report in bytes, counted as Windows counts
  // it (HIDP_CAPS.FeatureReportByteLength): the report-ID byte is included
  // even for a device without report IDs, so 24 data bytes give 25. 0 when
  // the descriptor has no feature report, or when a report is longer than
  // kMaxFeatureReportLength.
  std::size_t featureReportLength = 0;
  // True when the descriptor declares report IDs: input reports then start
  // with the ID byte.
  bool usesReportIds = false;
};

// Parses what it can: items up to the first malformed one (truncated item,
// report ID 0 or above 255, unbalanced push/pop) count, the rest is ignored.
[[nodiscard]] ReportDescriptorSummary parseReportDescriptor(
    std::span<const std::uint8_t> descriptor) noexcept;

}  // namespace hidflash::lin
