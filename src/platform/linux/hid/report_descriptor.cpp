#include "platform/linux/hid/report_descriptor.h"

#include <linux/ioctl.h>

#include <algorithm>
#include <array>

namespace hidflash::lin {

namespace {

// The ioctl's size field bounds the report, ID byte included; the kernel's
// own limit on a hidraw report (HID_MAX_BUFFER_SIZE, 16384) is larger. A
// descriptor that declares more data is not usable.
static_assert(kMaxFeatureReportLength == _IOC_SIZEMASK);
constexpr std::uint64_t kMaxReportBits = (kMaxFeatureReportLength - 1) * 8;
// Push/pop nesting kept; deeper nesting is treated as malformed.
constexpr std::size_t kStackDepth = 8;

// Item types (bits 2-3 of the prefix) and the tags this parser acts on.
constexpr unsigned kTypeMain = 0;
constexpr unsigned kTypeGlobal = 1;
constexpr unsigned kTagFeature = 0xB;
constexpr unsigned kTagReportSize = 0x7;
constexpr unsigned kTagReportId = 0x8;
constexpr unsigned kTagReportCount = 0x9;
constexpr unsigned kTagPush = 0xA;
constexpr unsigned kTagPop = 0xB;
constexpr std::uint8_t kLongItemPrefix = 0xFE;

struct Globals {
  std::uint32_t reportSize = 0;   // bits per field
  std::uint32_t reportCount = 0;  // fields
  std::uint8_t reportId = 0;
};

}  // namespace

ReportDescriptorSummary parseReportDescriptor(std::span<const std::uint8_t> descriptor) noexcept {
  // Bits of feature data declared so far per report ID, saturated just above
  // the usable maximum so that no sum can overflow.
  std::array<std::uint64_t, 256> featureBits{};
  std::array<Globals, kStackDepth> stack{};
  std::size_t depth = 0;
  Globals globals;
  bool usesIds = false;
  bool tooLong = false;

  std::size_t pos = 0;
  const std::size_t end = descriptor.size();
  while (pos < end) {
    const std::uint8_t prefix = descriptor[pos];
    if (prefix == kLongItemPrefix) {
      // Long item: prefix, data size, tag, data. No defined long item
      // affects report layout; skip it whole or stop if it does not fit.
      if (end - pos < 3) break;
      const std::size_t length = 3 + std::size_t{descriptor[pos + 1]};
      if (end - pos < length) break;
      pos += length;
      continue;
    }
    static constexpr std::array<std::size_t, 4> kDataSize = {0, 1, 2, 4};
    const std::size_t size = kDataSize[prefix & 0x3U];
    if (end - pos - 1 < size) break;  // truncated item
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
      value |= std::uint32_t{descriptor[pos + 1 + i]} << (8 * i);
    }
    pos += 1 + size;

    const unsigned type = (prefix >> 2) & 0x3U;
    const unsigned tag = prefix >> 4;
    if (type == kTypeMain && tag == kTagFeature) {
      std::uint64_t& bits = featureBits[globals.reportId];
      const std::uint64_t add = std::uint64_t{globals.reportSize} * globals.reportCount;
      bits = std::min(bits + std::min(add, kMaxReportBits + 1), kMaxReportBits + 1);
      if (bits > kMaxReportBits) tooLong = true;
    } else if (type == kTypeGlobal) {
      if (tag == kTagReportSize) {
        globals.reportSize = value;
      } else if (tag == kTagReportCount) {
        globals.reportCount = value;
      } else if (tag == kTagReportId) {
        if (value == 0 || value > 255) break;  // not a valid report ID
        globals.reportId = static_cast<std::uint8_t>(value);
        usesIds = true;
      } else if (tag == kTagPush) {
        if (depth == kStackDepth) break;
        stack[depth++] = globals;
      } else if (tag == kTagPop) {
        if (depth == 0) break;
        globals = stack[--depth];
      }
    }
  }

  ReportDescriptorSummary summary;
  summary.usesReportIds = usesIds;
  if (tooLong) return summary;
  const std::uint64_t largest = *std::max_element(featureBits.begin(), featureBits.end());
  if (largest > 0) summary.featureReportLength = static_cast<std::size_t>((largest + 7) / 8 + 1);
  return summary;
}

}  // namespace hidflash::lin
