// Update time in virtual time: a full 6,656-block update against the
// simulated instrument for each reply style, transfer latency and minimum
// timer period, with its ratio to the protocol's floor:
//   floor = 6,656 x (transfers per block x latency + the 10 ms waits of an
//                    echoing instrument + the 1 ms timer interval)
// The virtual loop charges exactly what the tool asks for (waits, timer
// intervals raised to the minimum period) and the latency of each transfer,
// so the ratio shows what the tool's own sequence adds; a 15.6 ms minimum
// period is what a Windows window timer gives by default.
#include <cstdio>

#include "sim/rig.h"
#include "update/firmware_image.h"

int main() {
  using namespace hidflash;
  using sim::Micros;
  std::printf(
      "| reply style | latency/transfer | min timer period | update (virtual) | floor | ratio |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const bool echo : {false, true}) {
    for (const int latencyUs : {0, 1000, 2000}) {
      for (const int periodUs : {1000, 15600}) {
        sim::RigOptions options;
        options.keepTrace = false;
        options.instrument.setAllStatus(echo ? sim::Status::Echo : sim::Status::Zero);
        sim::Rig rig(options);
        rig.instrument->setRecording(false);
        rig.loop.setMinTimerPeriod(Micros(periodUs));
        rig.instrument->setLatency(Micros(latencyUs), [&rig](Micros d) { rig.loop.advance(d); });
        rig.start();
        if (!rig.pressB1WhenEnabled(std::chrono::milliseconds(5000))) return 1;
        // From the press to the completion's valid mark.
        const Micros start = rig.loop.now();
        rig.runUntil([&] { return rig.tool.timer(1).running(); }, std::chrono::minutes(30));
        if (!rig.instrument->areaMatchesImage()) return 1;
        const double seconds = static_cast<double>((rig.loop.now() - start).count()) / 1e6;
        const double perBlock = 2 * latencyUs / 1000.0 + (echo ? 10.0 : 0.0) + 1.0;
        const double floor = static_cast<double>(kBlockCount) * perBlock / 1000.0;
        std::printf("| %s | %d ms | %.1f ms | %.2f s | %.2f s | %.3f |\n",
                    echo ? "echo" : "status 0", latencyUs / 1000, periodUs / 1000.0, seconds, floor,
                    seconds / floor);
      }
    }
  }
  return 0;
}
