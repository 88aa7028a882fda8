// libFuzzer target: the HID report-descriptor parser, which reads bytes the
// device hands over. Any crash, overrun or undefined behaviour is a finding,
// and so is a feature length the back end could not use safely.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/linux/hid/report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const hidflash::lin::ReportDescriptorSummary summary =
      hidflash::lin::parseReportDescriptor(std::span<const std::uint8_t>(data, size));
  // A HID report cannot exceed what one hidraw ioctl carries.
  if (summary.featureReportLength > hidflash::lin::kMaxFeatureReportLength) std::abort();
  return 0;
}
