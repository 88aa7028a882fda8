// The input-report reader alone, over the stand-in system: it sleeps until a
// report comes, and a stop ends its wait without one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_system.h"
#include "platform/linux/hid/input_reader.h"

namespace hidflash::lin {
namespace {

using namespace std::chrono_literals;

constexpr char kNode[] = "/dev/hidraw7";

// Waits until `done` holds; false after a generous limit.
bool waitUntil(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The UI thread's queue, run by the test when it chooses.
struct Queue {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<std::function<void()>> calls;

  InputReader::Post post() {
    return [this](std::function<void()> call) {
      {
        const std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
      }
      posted.notify_all();
    };
  }
  // Runs the next queued call; false when none comes within a generous limit.
  bool runNext() {
    std::unique_lock lock(mutex);
    if (!posted.wait_for(lock, 20s, [&] { return !calls.empty(); })) return false;
    auto call = std::move(calls.front());
    calls.pop_front();
    lock.unlock();
    call();
    return true;
  }
};

TEST(InputReader, SleepsUntilAReportAndAStopEndsItsWait) {
  fake::reset();
  fake::addNode(fake::Node{kNode, 0xFF4D, 0xF521});
  const auto system = fake::makeSystem();
  const int fd = system->open(kNode, O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wake, 0);

  Queue queue;
  std::vector<std::vector<std::uint8_t>> handled;
  auto reader = std::make_unique<InputReader>(system, fd, wake, queue.post(),
                                              [&](std::span<const std::uint8_t> report) {
                                                handled.emplace_back(report.begin(), report.end());
                                              });

  ASSERT_TRUE(waitUntil([] { return fake::waits(kNode) == 1; }));
  for (std::uint8_t n = 1; n <= 3; ++n) {
    fake::inputReport(kNode, {n, 0xAA});
    ASSERT_TRUE(queue.runNext());
    // Handled, the reader waits again.
    ASSERT_TRUE(waitUntil([&] { return fake::waits(kNode) == 1 + n; }));
  }
  EXPECT_EQ(handled, (std::vector<std::vector<std::uint8_t>>{{1, 0xAA}, {2, 0xAA}, {3, 0xAA}}));

  // The stop comes while the reader waits with no report: it ends the wait
  // (the reader is stopped from another thread only so that a hang shows as a
  // failure here rather than as a test that never ends).
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  std::thread([reader = std::move(reader), stopped]() mutable {
    reader.reset();
    stopped->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  // One wait per report and the one the stop ended: the reader never woke
  // without a report.
  EXPECT_EQ(fake::waits(kNode), 4);
  EXPECT_EQ(fake::openHandles(kNode), 0);
}

}  // namespace
}  // namespace hidflash::lin
