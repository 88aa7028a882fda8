// What a timed wait costs on this machine: the mean real duration of
// sleep_for(d) for the waits an update is made of (the 1 ms timer interval,
// a 1 or 2 ms transfer latency, the 10 ms wait after an echo), with the
// thread's default timer slack and with a slack of 1 ns. The kernel's wake-up
// latency is the part no program can remove; it sets the floor an update
// through a real event loop can reach on this machine.
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

double meanMs(std::chrono::microseconds wait, int count) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) std::this_thread::sleep_for(wait);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
             .count() /
         count;
}

}  // namespace

int main() {
  constexpr int kOneSecondOfWaits = 1000;
  const int defaultSlackNs = prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
  std::printf("| wait asked | mean real wait, slack %d ns | mean real wait, slack 1 ns |\n",
              defaultSlackNs);
  std::printf("|---|---|---|\n");
  for (const int us : {1000, 2000, 10000}) {
    const std::chrono::microseconds wait(us);
    const int count = kOneSecondOfWaits * 1000 / us + 100;
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(defaultSlackNs), 0UL, 0UL, 0UL);
    const double coarse = meanMs(wait, count);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const double fine = meanMs(wait, count);
    std::printf("| %g ms | %.4f ms | %.4f ms |\n", us / 1000.0, coarse, fine);
  }
  return 0;
}
