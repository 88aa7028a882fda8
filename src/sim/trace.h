// A trace of one run: one line per event, in order, each prefixed with the
// virtual time in milliseconds:
//   <t> SET <25 bytes hex>      <t> GET <25 bytes hex>
//   (a failed SET ends in FAIL; a failed GET reads "GET FAIL not received")
//   <t> LOG <text>              <t> LABEL1 <text>   <t> E1 <text>   <t> L3 <text>
//   <t> CAPTION <text>          <t> B1 on|off       <t> PROGRESS <pos>/<max>
//   <t> LOGCLEAR            <t> TIMER<n> start|stop     <t> BOX <text>      <t> BOXCLOSED
// plus the simulation's own notes (<t> SIM ...). Texts are UTF-8.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hidflash::sim {

using Micros = std::chrono::microseconds;

class Trace {
 public:
  explicit Trace(std::function<Micros()> clock) : clock_(std::move(clock)) {}

  // Keep lines in memory (default on) and/or print them as they come.
  void setKeep(bool keep) { keep_ = keep; }
  void setEcho(std::ostream* out) { echo_ = out; }
  [[nodiscard]] bool active() const { return keep_ || echo_ != nullptr; }

  void add(std::string_view kind, std::string_view text);
  void addBytes(std::string_view kind, std::span<const std::uint8_t> bytes);

  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }
  // Lines whose kind (the word after the time) is `kind`, without time/kind.
  [[nodiscard]] std::vector<std::string> of(std::string_view kind) const;
  void clear() { lines_.clear(); }

  static std::string hex(std::span<const std::uint8_t> bytes);
  static std::string time(Micros t);

 private:
  std::function<Micros()> clock_;
  std::vector<std::string> lines_;
  bool keep_ = true;
  std::ostream* echo_ = nullptr;
};

}  // namespace hidflash::sim
