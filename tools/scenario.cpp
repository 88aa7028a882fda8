// hidflash-scenario: runs the whole tool headless, in virtual time, against
// the simulated instrument, and prints the trace of the run (every transfer,
// log line, label, timer and box) and a summary. For developers and bug
// reports; not part of the product.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/commands.h"
#include "sim/promise.h"
#include "sim/replay.h"
#include "sim/rig.h"
#include "update/firmware_image.h"

namespace {

using hidflash::sim::Fault;
using hidflash::sim::FaultKind;
using hidflash::sim::Micros;

// The defaults quoted in this text are kept by hand in step with the initial values in main, such
// as 1000 ms for the box and 600000 ms for the longest run, so a change to one needs a change to
// the other. The raw string ends at the first closing parenthesis followed directly by a double
// quote, so the text must not contain that pair.
constexpr const char* kUsage = R"(usage: hidflash-scenario [options]

Runs the tool headless in virtual time against a simulated instrument and
prints the trace: one line per event, "<ms> <KIND> <details>".

Instrument:
  --style zero|echo        final status of every command (cmdReadUid keeps 0)
                           (default: 0, the verified writes 63 and 68 echo)
  --protection N           byte 5 of command 19 (default 225)
  --write-bits N           byte 4 of command 19 (default 224)
  --battery N              raw battery reading (default 3800)
  --uid HEX                12 bytes as 24 hex digits
  --version TEXT           version text (5 characters; default G1.16)
  --valid N                initial value of the valid-flag cell 254 (default 1)
  --no-erase               the instrument fails to erase
  --latency US             latency of each transfer, in virtual microseconds
Timeline (virtual milliseconds):
  --absent                 the instrument is not plugged in at start
  --plug-at MS             plug the instrument in (repeatable)
  --unplug-at MS           unplug it (repeatable)
  --press-b1 MS|auto|never press the update button at MS (repeatable; a
                           press while the button is disabled does nothing
                           and is traced as "SIM B1 disabled"), as soon as
                           it is enabled (auto; the default when no MS is
                           given), or never
  --box-close MS|never     the operator closes each message box after MS
                           (default 1000)
  --fault KIND:CMD:AT[:COUNT[:VALUE]]
                           a fault of the simulated instrument (repeatable):
                           KIND is fail-set, fail-get, busy, wrong-echo,
                           wrong-checksum, garbage, unplug or input-report;
                           CMD a command code (0: any); it arms at the AT-th
                           SET of that command and affects COUNT transfers
                           (default 1; 0: all)
  --min-timer-period MS    the host's minimum timer period (default 1; 15.6
                           models Windows' default tick)
  --duration MS            how long to run (default: until the update ends,
                           plus one second, at most 600000)
Replay:
  --replay FILE            play a recording made with HIDFLASH_RECORD back
                           against the tool (FILE -: standard input): each
                           transfer must match the recorded one; the first
                           difference is printed with the recording's line
                           (exit 1); a recording that cannot be read exits 2
Output:
  --quiet                  print only the summary line
  --expect updated|untouched|any
                           what counts as the expected end (default updated:
                           valid flag 1 and the image in place)
Summary: breaches counts the instrument's valid flag written or read as 1
over a wrong area, less the reads the tool was excused (it knew it still owed
that instrument the not-valid mark), which excused counts.
Exit status: 0 when the run ended as expected and kept the update's promise
(no block before a confirmed erase and an acknowledged not-valid mark, no
valid flag or success line over a wrong image, no old box acting on a newer
update), 1 when not, 2 on bad options. A run that exits 1 says why: each
broken promise as a "PROMISE broken:" line, an end other than the expected
one as an "EXPECTED" line.
)";

// Ends the process with status 2, the code for bad options. Because it does not return, the
// parsers below can call it in the middle of a check and carry on as if the input were good.
[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "hidflash-scenario: " << problem << "\n\n" << kUsage;
  std::exit(2);
}

// Accepts the text only if from_chars consumes all of it: "12ms" stops at the m and is refused, as
// are an empty text, a leading space and a leading plus. An exponent is allowed, so "1e3" reads as
// 1000.
double number(std::string_view option, std::string_view text, double min, double max) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    usage(std::string(option) + ": expected a number from " + std::to_string(min) + " to " +
          std::to_string(max) + ", got '" + std::string(text) + "'");
  }
  return value;
}

// Same contract as number(), for whole numbers: "15.6" stops at the point and is refused, and a
// value too large for int comes back as an error in ec, not as a wrapped number.
int integer(std::string_view option, std::string_view text, int min, int max) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    usage(std::string(option) + ": expected a whole number from " + std::to_string(min) + " to " +
          std::to_string(max) + ", got '" + std::string(text) + "'");
  }
  return value;
}

// Converts milliseconds on the command line to the microseconds used by the loop, dropping any
// fraction of a microsecond: "1.5" becomes 1500. The upper bound is one hour.
Micros ms(std::string_view option, std::string_view text) {
  return Micros(static_cast<long long>(number(option, text, 0, 3.6e6) * 1000.0));
}

// Splits KIND:CMD:AT[:COUNT[:VALUE]] at the colons, then checks each field. "busy:68:2:3" gives
// kind Busy, command 68, at 2, count 3. The parts are views into the argument, so they need no
// copies.
Fault parseFault(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    // For the last part there is no colon, and passing npos as the length takes the rest of the
    // text. A trailing colon, as in "busy:68:2:", yields an empty fourth part, which integer()
    // then refuses.
    parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 3 || parts.size() > 5) usage("--fault: expected KIND:CMD:AT[:COUNT[:VALUE]]");
  static const std::pair<std::string_view, FaultKind> kKinds[] = {
      {"fail-set", FaultKind::FailSet},
      {"fail-get", FaultKind::FailGet},
      {"busy", FaultKind::Busy},
      {"wrong-echo", FaultKind::WrongEcho},
      {"wrong-checksum", FaultKind::WrongChecksum},
      {"garbage", FaultKind::Garbage},
      {"unplug", FaultKind::Unplug},
      {"input-report", FaultKind::InputReport}};
  Fault fault;
  // Tracks the match separately because fault.kind alone cannot tell a matched kind from its
  // initial value.
  bool known = false;
  for (const auto& [name, kind] : kKinds) {
    if (parts[0] == name) {
      fault.kind = kind;
      known = true;
    }
  }
  if (!known) usage("--fault: unknown kind '" + std::string(parts[0]) + "'");
  fault.command = static_cast<std::uint8_t>(integer("--fault CMD", parts[1], 0, 255));
  fault.at = static_cast<std::uint64_t>(integer("--fault AT", parts[2], 1, 1 << 30));
  // Optional fields that are left out keep the initial values of Fault. COUNT may be 0, which
  // stands for all transfers, while AT starts at 1.
  if (parts.size() > 3)
    fault.count = static_cast<std::uint64_t>(integer("--fault COUNT", parts[3], 0, 1 << 30));
  if (parts.size() > 4) fault.value = integer("--fault VALUE", parts[4], 0, 255);
  return fault;
}

// Reads two hex digits per byte, in the order written: "0A1B..." gives uid[0] = 10 and uid[1] =
// 27. The length check comes first, since the loop reads 24 characters without looking at the size
// again.
std::array<std::uint8_t, 12> parseUid(std::string_view text) {
  if (text.size() != 24) usage("--uid: expected 24 hexadecimal digits");
  std::array<std::uint8_t, 12> uid{};
  for (std::size_t i = 0; i < 12; ++i) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, value, 16);
    // Both digits must be consumed. A pair such as "0x" parses the 0 and stops at the x, so a
    // prefix is refused rather than read as zero.
    if (ec != std::errc() || end != text.data() + 2 * i + 2) usage("--uid: not hexadecimal");
    uid[i] = static_cast<std::uint8_t>(value);
  }
  return uid;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hidflash;
  sim::RigOptions options;
  std::vector<Micros> plugs;
  std::vector<Micros> unplugs;
  std::vector<Fault> faults;
  std::vector<Micros> presses;
  bool pressAuto = false;
  bool pressNever = false;
  // Empty means that the boxes are never closed; the initial value is 1000 ms.
  std::optional<Micros> boxClose = Micros(1'000'000);
  Micros minPeriod{1000};
  // Left empty, the run ends by itself after the update. Once set, it fixes the length of the run,
  // even if the update ends earlier.
  std::optional<Micros> duration;
  Micros latency{0};
  bool quiet = false;
  std::string expect = "updated";
  std::optional<std::string> replayFile;

  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Takes the next argument and moves i past it, so the outer loop does not read it as an
    // option. Whatever follows is taken, even if it starts with dashes. The view a was copied
    // before i moves, so error messages still name the option.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= args.size()) usage(std::string(a) + " needs a value");
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--style") {
      const std::string_view v = value();
      if (v == "zero") {
        options.instrument.setAllStatus(sim::Status::Zero);
      } else if (v == "echo") {
        options.instrument.setAllStatus(sim::Status::Echo);
      } else {
        usage("--style: expected zero or echo");
      }
    } else if (a == "--protection") {
      options.instrument.protection = static_cast<std::uint8_t>(integer(a, value(), 0, 255));
    } else if (a == "--write-bits") {
      options.instrument.writeBits = static_cast<std::uint8_t>(integer(a, value(), 0, 255));
    } else if (a == "--battery") {
      options.instrument.batteryRaw = static_cast<std::uint16_t>(integer(a, value(), 0, 65535));
    } else if (a == "--uid") {
      options.instrument.uid = parseUid(value());
    } else if (a == "--version") {
      options.instrument.version = std::string(value());
    } else if (a == "--valid") {
      options.instrument.validFlag = static_cast<std::uint8_t>(integer(a, value(), 0, 255));
    } else if (a == "--no-erase") {
      options.instrument.eraseWorks = false;
    } else if (a == "--latency") {
      // Unlike the timeline options, this one is given in whole microseconds, so it does not go
      // through ms().
      latency = Micros(integer(a, value(), 0, 1'000'000));
    } else if (a == "--absent") {
      options.pluggedAtStart = false;
    } else if (a == "--plug-at") {
      plugs.push_back(ms(a, value()));
    } else if (a == "--unplug-at") {
      unplugs.push_back(ms(a, value()));
    } else if (a == "--press-b1") {
      const std::string_view v = value();
      if (v == "auto") {
        pressAuto = true;
      } else if (v == "never") {
        pressNever = true;
      } else {
        presses.push_back(ms(a, v));
      }
    } else if (a == "--box-close") {
      const std::string_view v = value();
      boxClose = v == "never" ? std::nullopt : std::optional<Micros>(ms(a, v));
    } else if (a == "--fault") {
      faults.push_back(parseFault(value()));
    } else if (a == "--min-timer-period") {
      // The lower bound of 0.001 ms becomes 1 microsecond, so the conversion does not round a
      // permitted period down to zero. 15.6 becomes 15600.
      minPeriod = Micros(static_cast<long long>(number(a, value(), 0.001, 1000) * 1000.0));
    } else if (a == "--duration") {
      duration = ms(a, value());
    } else if (a == "--replay") {
      replayFile = std::string(value());
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--expect") {
      expect = std::string(value());
      if (expect != "updated" && expect != "untouched" && expect != "any") {
        usage("--expect: expected updated, untouched or any");
      }
    } else {
      usage("unknown option '" + std::string(a) + "'");
    }
  }

  // Decided only after all arguments are parsed, so --quiet works on either side of --replay. The
  // simulated instrument is not set up here, and the options that describe it or the timeline have
  // no effect.
  if (replayFile) return sim::replayCommand(*replayFile, quiet, std::cout, std::cerr);

  options.keepTrace = false;
  // The options are moved from here and must not be read afterwards; timing, faults and events are
  // held in locals of their own for that reason.
  sim::Rig rig(std::move(options));
  // Keeps the instrument's record on: the promise is checked against it.
  sim::PromiseCheck promise(rig);
  if (!quiet) rig.loop.trace().setEcho(&std::cout);
  rig.loop.setMinTimerPeriod(minPeriod);
  rig.loop.setBoxPolicy([boxClose](std::string_view) { return boxClose; });
  if (latency.count() > 0) {
    // Each transfer's latency is spent by advancing the loop's virtual clock, so no real time
    // passes.
    rig.instrument->setLatency(latency, [&rig](Micros d) { rig.loop.advance(d); });
  }
  for (const Fault& f : faults) rig.instrument->addFault(f);
  // The timeline is queued before rig.start(). The callbacks hold references to locals of main,
  // which outlive the run.
  for (Micros t : plugs) rig.loop.post(t, [&rig] { rig.plug(); });
  for (Micros t : unplugs) rig.loop.post(t, [&rig] { rig.unplug(); });
  // Auto is the default only if no press time was given. "never" merely switches off this default:
  // times given along with it are still posted.
  if (presses.empty() && !pressNever) pressAuto = true;
  // Shared by the timed presses and the run's end condition. A press that finds the button
  // disabled leaves it false, so if no press gets through, a default run goes on to the limit.
  bool pressed = false;
  // The operator can click the button only while it is enabled.
  for (Micros t : presses) {
    rig.loop.post(t, [&rig, &pressed] {
      if (rig.window().b1Enabled) {
        pressed = true;
        rig.tool.B1Click();
      } else {
        rig.loop.trace().add("SIM", "B1 disabled");
      }
    });
  }

  const Micros limit = duration.value_or(Micros(600'000'000));
  rig.start();
  bool updateEnded = false;
  // A default run lasts at least until the last event of the timeline.
  Micros lastEvent{0};
  // With an unplug at 20000 ms and an update that ends at 12000 ms, the default run goes on to
  // 20000 ms, so the late event still takes place. The limit applies regardless.
  for (const auto* list : {&presses, &plugs, &unplugs}) {
    for (Micros t : *list) lastEvent = std::max(lastEvent, t);
  }
  // The operator presses B1 between events, as soon as it is enabled; the
  // default run ends one second after the update has ended.
  rig.loop.runUntil(
      [&] {
        if (pressAuto && !pressed && rig.window().b1Enabled) {
          pressed = true;
          rig.tool.B1Click();
          // This click is made from the end condition and not from a posted event, so the checker
          // is told here that the handler has returned.
          promise.handlerReturned();
        }
        // Timer 1 running after a press is taken as the end of the update. The test follows the
        // click in the same call, so B1Click must leave timer 1 stopped on return, or the update
        // would count as ended at once.
        if (pressed && !updateEnded && rig.tool.timer(1).running()) updateEnded = true;
        return !duration && updateEnded && rig.loop.now() >= lastEvent;
      },
      limit);
  // A run that reached the limit without an end to the update gets no extra second.
  if (!duration && updateEnded) rig.runFor(std::chrono::milliseconds(1000));

  const bool matches = rig.instrument->areaMatchesImage();
  const int valid = rig.instrument->cell(ValidFlagCell);
  const auto blocks = rig.instrument->blocksWritten();
  const std::vector<std::string> broken = promise.finish();
  // A read of 1 over a wrong area while the tool knew it owed the mark is
  // a kept promise: counted apart, it does not fail the run.
  const int excused = promise.excusedReads();
  // The instrument counts every breach, excused or not, so the excused ones are subtracted: 3
  // counted with 2 excused prints breaches=1 excused=2. The trace goes through std::cout and this
  // through printf; the default stdio synchronisation keeps them in order.
  std::printf(
      "SUMMARY virtual_ms=%s blocks=%llu valid=%d image=%s breaches=%d excused=%d boxes=%d\n",
      sim::Trace::time(rig.loop.now()).c_str(), static_cast<unsigned long long>(blocks), valid,
      matches ? "match" : "differs", rig.instrument->invariantBreaches() - excused, excused,
      rig.loop.boxesShown());
  for (const std::string& line : broken) std::printf("PROMISE broken: %s\n", line.c_str());

  // Every failing exit says why: a broken promise above, or the end that was
  // expected and not reached here.
  bool ok = broken.empty();
  std::string missed;
  // "updated" needs both the image and the flag. "untouched" goes by the counts of erases and
  // blocks, so rewriting identical contents fails it too. "any" matches neither branch and leaves
  // the verdict to the promise alone.
  if (expect == "updated" && !(matches && valid == kValidFlagValid)) {
    missed = "the image in place under valid flag 1";
  } else if (expect == "untouched" && (rig.instrument->erases() != 0 || blocks != 0)) {
    missed = "no erase and no block";
  }
  if (!missed.empty()) {
    std::printf("EXPECTED %s: %s\n", expect.c_str(), missed.c_str());
    ok = false;
  }
  return ok ? 0 : 1;
}
