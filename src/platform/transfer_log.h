// The developer log of feature transfers on real hardware, in the same form
// as the trace of a simulated run, so that a field report reads like one:
//   <t> SET <bytes hex>                <t> GET <bytes hex>
//   <t> SET <bytes hex> FAIL (<cause>) <t> GET FAIL not received (<cause>)
// <t> is in milliseconds with three decimals; on hardware it counts from the
// first line of the run. The cause is the system's own: errno on Linux,
// GetLastError on Windows, with its text.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace hidflash {

// "01 2A FF": upper-case hex, one blank between bytes.
[[nodiscard]] std::string transferHex(std::span<const std::uint8_t> bytes);
// "12.345" milliseconds.
[[nodiscard]] std::string transferTime(std::chrono::microseconds t);

// What follows "<t> SET " or "<t> GET " for one transfer: the bytes sent or
// received, and for a failure FAIL (a failed read received nothing) with the
// cause when one is known.
[[nodiscard]] std::string transferText(bool set, bool ok, std::span<const std::uint8_t> bytes,
                                       std::string_view cause = {});

// A whole line for the hardware log, timed from the first line written.
[[nodiscard]] std::string transferLine(bool set, bool ok, std::span<const std::uint8_t> bytes,
                                       std::string_view cause = {});

}  // namespace hidflash
