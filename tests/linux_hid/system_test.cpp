// The controller on this machine's udev and hidraw nodes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/hid/hidraw_system.h"
#include "platform/linux/hid/linux_hid_controller.h"
#include "qt_wait.h"

namespace hidflash::lin {
namespace {

struct Events : HidEvents {
  std::vector<std::string> seen;
  void HIDArrival(const HidDevicePtr& device) override { seen.push_back(device->path()); }
  void HIDRemoval(const HidDevicePtr&) override { seen.push_back("removal"); }
  void HIDDeviceChange() override { seen.push_back("change"); }
  void HIDDeviceData(const HidDevicePtr&, std::uint8_t, std::span<const std::uint8_t>) override {}
  void HIDDeviceCreateError(const std::string& info, bool& handled, bool&) override {
    seen.push_back("create error " + info);
    handled = true;
  }
  void HIDDeviceUnavailable(const std::string& path, HidUnavailable, long) override {
    seen.push_back("unavailable " + path);
  }
};

// udev answers, the monitor starts, and the start-up pass lists hidraw nodes
// and ends with one change.
TEST(ControllerOnThisSystem, ListsTheRealNodesAndRunsTheStartUpPass) {
  std::vector<std::string> log;
  LinuxHidOptions options;
  options.log = [&](const std::string& line) { log.push_back(line); };
  LinuxHidController controller(options);
  if (!controller.available()) GTEST_SKIP() << (log.empty() ? "" : log[0]);
  Events events;
  controller.setEventSink(&events);
  controller.start();
  drain();
  ASSERT_FALSE(events.seen.empty());
  EXPECT_EQ(events.seen.back(), "change");
  EXPECT_EQ(std::count(events.seen.begin(), events.seen.end(), "change"), 1);
  for (std::size_t i = 0; i + 1 < events.seen.size(); ++i) {
    const std::string& event = events.seen[i];
    EXPECT_TRUE(event.rfind("/dev/hidraw", 0) == 0 ||
                event.rfind("create error /dev/hidraw", 0) == 0)
        << event;
  }
  // Failures to open or claim an instrument may be logged; nothing else is.
  for (const auto& line : log) {
    EXPECT_TRUE(line.rfind("hidflash: cannot open /dev/hidraw", 0) == 0 ||
                line.rfind("hidflash: cannot claim /dev/hidraw", 0) == 0)
        << line;
  }
}

// The system seam on real files: each failure comes back as -errno, and a
// file that is not a hidraw node (open succeeds, every hidraw ioctl fails,
// as for a device unplugged during open) is handled without harm.
TEST(HidSystemOnThisMachine, FailuresKeepTheirErrno) {
  const auto system = linuxHidSystem();
  EXPECT_EQ(system->open("/nonexistent/dev/hidraw0", O_RDWR | O_CLOEXEC), -ENOENT);
  const int fd = system->open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::uint8_t report[25] = {};
  EXPECT_EQ(system->ioctl(fd, HIDIOCGFEATURE(sizeof report), report), -ENOTTY);
  EXPECT_EQ(system->ioctl(fd, HIDIOCSFEATURE(sizeof report), report), -ENOTTY);
  int size = 0;
  EXPECT_EQ(system->ioctl(fd, HIDIOCGRDESCSIZE, &size), -ENOTTY);
  EXPECT_EQ(system->read(fd, report, sizeof report), 0);  // end of file
  system->close(fd);

  // The wait for input: input, a wake-up (which wins) and a hang-up, each
  // made before the wait, so no wait here can block.
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wake, 0);
  EXPECT_EQ(system->read(pipe[0], report, sizeof report), -EAGAIN);
  ASSERT_EQ(::write(pipe[1], "x", 1), 1);
  EXPECT_EQ(system->waitReadable(pipe[0], wake), 1);
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  EXPECT_EQ(system->waitReadable(pipe[0], wake), 0);
  EXPECT_EQ(system->read(pipe[0], report, sizeof report), 1);
  std::uint64_t count = 0;
  ASSERT_EQ(::read(wake, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  ::close(pipe[1]);
  EXPECT_EQ(system->waitReadable(pipe[0], wake), -ENODEV);
  ::close(pipe[0]);
  ::close(wake);
}

// The claim on a real file: two opens of one file are two claimants, as two
// processes are; the lock goes with the descriptor that holds it.
TEST(HidSystemOnThisMachine, OneOpenFileHoldsTheLock) {
  char path[] = "/tmp/hidflash-claim-XXXXXX";
  const int made = ::mkstemp(path);
  ASSERT_GE(made, 0);
  ::close(made);
  const auto system = linuxHidSystem();
  const int first = system->open(path, O_RDWR | O_CLOEXEC);
  const int second = system->open(path, O_RDWR | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(system->flock(first, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(system->flock(second, LOCK_EX | LOCK_NB), -EWOULDBLOCK);
  system->close(first);
  EXPECT_EQ(system->flock(second, LOCK_EX | LOCK_NB), 0);
  system->close(second);
  EXPECT_EQ(system->flock(second, LOCK_EX | LOCK_NB), -EBADF);
  ::unlink(path);
}

}  // namespace
}  // namespace hidflash::lin
