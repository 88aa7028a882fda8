// Soak: for every block of the image, unplug the instrument exactly at that
// block, replug it, and update again. Each run must keep the promise: no
// success claimed for the interrupted update, the valid flag never 1 over a
// wrong area, and the second update completes with the image in place.
//
// Usage: hidflash-soak [first-block last-block]   (default: every block)
// Runs in virtual time on all cores; prints a summary and exits non-zero if
// any run broke the promise.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/commands.h"
#include "sim/rig.h"
#include "update/firmware_image.h"

namespace {

using namespace hidflash;
using sim::Micros;
using std::chrono::milliseconds;

// Returns an empty string when the run kept the promise, else what broke.
std::string soakOne(std::uint64_t block) {
  sim::RigOptions options;
  options.keepTrace = false;
  sim::Rig rig(options);
  rig.instrument->setRecording(false);
  rig.instrument->addFault(sim::Fault{sim::FaultKind::Unplug, cmdWriteBlock, block, 1, 0});
  rig.start();
  if (!rig.pressB1WhenEnabled(milliseconds(2000))) return "B1 never enabled";
  rig.runUntil([&] { return !rig.instrument->plugged(); }, milliseconds(200'000));
  rig.runFor(milliseconds(700));
  const auto& log = rig.window().log;
  if (std::find(log.begin(), log.end(), "Прошивка успешно") != log.end()) {
    return "success claimed for an interrupted update";
  }
  if (rig.instrument->blocksWritten() != block - 1) return "blocks written after the unplug";
  rig.instrument->clearFaults();
  rig.plug();
  rig.runFor(milliseconds(600));
  if (!rig.update(milliseconds(200'000))) return "second update did not end";
  if (!rig.instrument->areaMatchesImage()) return "image not in place after the second update";
  if (rig.instrument->cell(ValidFlagCell) != 1) return "valid flag not 1 after the second update";
  if (rig.window().log.back() != "Прошивка успешно")
    return "no success line after the second update";
  if (rig.instrument->invariantBreaches() != 0) return "valid flag 1 over a wrong area";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t first = 1;
  std::uint64_t last = kBlockCount;
  if (argc == 3) {
    first = std::strtoull(argv[1], nullptr, 10);
    last = std::strtoull(argv[2], nullptr, 10);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [first-block last-block]\n", argv[0]);
    return 2;
  }
  if (first < 1 || last > kBlockCount || first > last) {
    std::fprintf(stderr, "blocks must satisfy 1 <= first <= last <= %zu\n", kBlockCount);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> next{first};
  std::atomic<std::uint64_t> kept{0};
  std::mutex failuresLock;
  std::vector<std::pair<std::uint64_t, std::string>> failures;
  std::vector<std::thread> workers;
  const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::uint64_t b = next++; b <= last; b = next++) {
        std::string broken = soakOne(b);
        if (broken.empty()) {
          ++kept;
        } else {
          const std::lock_guard<std::mutex> lock(failuresLock);
          failures.emplace_back(b, std::move(broken));
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::sort(failures.begin(), failures.end());
  for (const auto& [b, what] : failures)
    std::printf("block %llu: %s\n", static_cast<unsigned long long>(b), what.c_str());
  const std::uint64_t runs = last - first + 1;
  std::printf(
      "soak: unplug at blocks %llu..%llu: %llu of %llu runs kept the promise (%.1f s, %u "
      "threads)\n",
      static_cast<unsigned long long>(first), static_cast<unsigned long long>(last),
      static_cast<unsigned long long>(kept.load()), static_cast<unsigned long long>(runs), seconds,
      threads);
  return kept.load() == runs ? 0 : 1;
}
