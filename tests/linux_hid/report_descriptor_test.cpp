// The report descriptor parser on real-world shapes and on hostile bytes.
#include "platform/linux/hid/report_descriptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace hidflash::lin {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Short items as a device writes them.
Bytes usagePage(std::uint16_t page) {
  return {0x06, static_cast<std::uint8_t>(page), static_cast<std::uint8_t>(page >> 8)};
}
Bytes usage(std::uint8_t u) { return {0x09, u}; }
Bytes collection() { return {0xA1, 0x01}; }
Bytes endCollection() { return {0xC0}; }
Bytes reportSize(std::uint8_t bits) { return {0x75, bits}; }
Bytes reportCount(std::uint8_t n) { return {0x95, n}; }
Bytes reportId(std::uint8_t id) { return {0x85, id}; }
Bytes input() { return {0x81, 0x02}; }
Bytes output() { return {0x91, 0x02}; }
Bytes feature() { return {0xB1, 0x02}; }
Bytes push() { return {0xA4}; }
Bytes pop() { return {0xB4}; }

// The instrument: one vendor collection with a 24-byte feature report and
// no report IDs, plus a small input report.
const Bytes kInstrument = usagePage(0xFF00) + usage(1) + collection() + Bytes{0x15, 0x00} +
                          Bytes{0x26, 0xFF, 0x00} + reportSize(8) + reportCount(24) + usage(1) +
                          feature() + reportCount(8) + usage(2) + input() + endCollection();

struct Case {
  std::string name;
  Bytes descriptor;
  std::size_t featureLength;
  bool usesIds;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParseReportDescriptor : public testing::TestWithParam<Case> {};

TEST_P(ParseReportDescriptor, GivesTheLargestFeatureReportWithItsIdByte) {
  const Case& c = GetParam();
  const ReportDescriptorSummary summary = parseReportDescriptor(c.descriptor);
  EXPECT_EQ(summary.featureReportLength, c.featureLength);
  EXPECT_EQ(summary.usesReportIds, c.usesIds);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ParseReportDescriptor,
    testing::Values(
        Case{"Instrument", kInstrument, 25, false}, Case{"Empty", {}, 0, false},
        Case{"InputAndOutputOnly",
             usagePage(0xFF00) + collection() + reportSize(8) + reportCount(64) + input() +
                 output() + endCollection(),
             0, false},
        // Two IDs: 24 bytes under ID 1, 40 under ID 2; the ID byte is added
        // once, to the largest.
        Case{"ReportIds",
             collection() + reportSize(8) + reportId(1) + reportCount(24) + feature() +
                 reportId(2) + reportCount(40) + feature() + reportId(3) + reportCount(200) +
                 input() + endCollection(),
             41, true},
        // Fields of one ID add up across items; bits round up to bytes.
        Case{
            "FieldsAddUpAndRoundUp",
            reportSize(1) + reportCount(3) + feature() + reportSize(8) + reportCount(2) + feature(),
            4, false},
        // Push saves Report Size/Count, pop brings them back.
        Case{"PushPop",
             reportSize(8) + reportCount(24) + push() + reportCount(100) + input() + pop() +
                 feature(),
             25, false},
        // A long item (prefix 0xFE, size, tag, data) is skipped whole: its
        // data bytes read as items would declare a 255-byte feature report.
        Case{"LongItemSkipped",
             Bytes{0xFE, 0x06, 0x10} + reportSize(8) + reportCount(255) + feature() +
                 reportSize(8) + reportCount(24) + feature(),
             25, false},
        // Four-byte data and sizes near the limit.
        Case{"FourByteCount", reportSize(8) + Bytes{0x97, 0x00, 0x10, 0x00, 0x00} + feature(), 4097,
             false},
        // Truncated: the items that fit count, the cut one does not.
        Case{"TruncatedItem", kInstrument + reportCount(2) + Bytes{0x97, 0x01}, 25, false},
        Case{"TruncatedLongItem", kInstrument + Bytes{0xFE, 0x20, 0x00, 0x01}, 25, false},
        // Malformed items end parsing; what came before stands.
        Case{"PopWithoutPush", kInstrument + pop() + reportCount(200) + feature(), 25, false},
        Case{"ReportIdZero", kInstrument + reportId(0) + reportCount(200) + feature(), 25, false},
        Case{"PushTooDeep",
             reportSize(8) + reportCount(2) + feature() + Bytes(9, 0xA4) + reportCount(50) +
                 feature(),
             3, false},
        // Absurd sizes: 2^32-1 bits times 2^32-1 fields must not wrap around
        // to something small; a report no transfer can carry gives 0.
        Case{"AbsurdSizes",
             Bytes{0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF} + feature(), 0,
             false},
        // The longest report one hidraw ioctl carries is 16383 bytes with
        // its ID byte (a 14-bit length field): 16382 data bytes fit, one
        // more does not, with or without report IDs.
        Case{"LongestReportTheIoctlCarries",
             reportSize(8) + Bytes{0x97, 0xFE, 0x3F, 0x00, 0x00} + feature(), 16383, false},
        Case{"OneByteBeyondTheIoctl",
             reportSize(8) + Bytes{0x97, 0xFF, 0x3F, 0x00, 0x00} + feature(), 0, false},
        Case{"KernelBufferSizeBeyondTheIoctl",
             reportSize(8) + Bytes{0x97, 0x00, 0x40, 0x00, 0x00} + feature(), 0, false},
        Case{"BitsRoundedBeyondTheIoctl",
             reportId(1) + reportSize(8) + Bytes{0x97, 0xFE, 0x3F, 0x00, 0x00} + feature() +
                 reportSize(1) + reportCount(1) + feature(),
             0, true},
        Case{"ManySmallItemsBeyondTheLimit",
             [] {
               Bytes d = reportSize(255) + reportCount(255);
               for (int i = 0; i < 3; ++i) d = d + feature();
               return d;
             }(),
             0, false}),
    [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

// Random bytes, and random cuts of real descriptors, stay inside the input
// and give a length that is 0 or fits a hidraw transfer (runs under the
// sanitizers too).
TEST(ParseReportDescriptorFuzz, ArbitraryBytesGiveABoundedLength) {
  std::mt19937 random(12345);
  for (int round = 0; round < 2000; ++round) {
    Bytes bytes(random() % 300);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    if (round % 2 == 0) {
      Bytes cut(kInstrument.begin(),
                kInstrument.begin() + static_cast<long>(random() % kInstrument.size()));
      bytes = cut + bytes;
    }
    // An exact-size copy on the heap, so a read past the end is caught.
    const auto heap = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), heap.get());
    const auto summary = parseReportDescriptor({heap.get(), bytes.size()});
    EXPECT_LE(summary.featureReportLength, kMaxFeatureReportLength);
    EXPECT_NE(summary.featureReportLength, 1U);  // a report has data or is absent
  }
}

}  // namespace
}  // namespace hidflash::lin
