#include "platform/linux/hid/input_reader.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace hidflash::lin {

namespace {
// The largest report a hidraw node delivers (the kernel's HID_MAX_BUFFER_SIZE);
// a longer one would be cut by the read.
constexpr std::size_t kMaxInputReport = 16384;
}  // namespace

InputReader::InputReader(std::shared_ptr<HidSystem> system, int fd, int wakeFd, Post post,
                         Handler handler)
    : system_(std::move(system)),
      fd_(fd),
      post_(std::move(post)),
      handler_(std::make_shared<const Handler>(std::move(handler))),
      wakeFd_(wakeFd),
      thread_([this] { run(); }) {}

InputReader::~InputReader() {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->handled.notify_all();
  // Ends the wait for input; the count stays set, so a thread that has not
  // reached its wait yet returns from it at once.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  system_->close(fd_);
  ::close(wakeFd_);
}

void InputReader::run() {
  std::vector<std::uint8_t> buffer(kMaxInputReport);
  std::uint64_t sequence = 0;
  for (;;) {
    {
      const std::lock_guard lock(shared_->mutex);
      if (shared_->stopping) return;
    }
    // A failure means the node is gone (hidraw hangs up an unplugged
    // device); the udev monitor reports the removal, so the reader just ends.
    const int ready = system_->waitReadable(fd_, wakeFd_);
    if (ready < 0) return;
    if (ready == 0) continue;  // woken or interrupted: look at the stop flag
    const ssize_t n = system_->read(fd_, buffer.data(), buffer.size());
    if (n == -EAGAIN || n == -EINTR || n == 0) continue;
    if (n < 0) return;

    const std::uint64_t number = ++sequence;
    auto report =
        std::make_shared<const std::vector<std::uint8_t>>(buffer.begin(), buffer.begin() + n);
    post_([shared = shared_, handler = handler_, report, number] {
      {
        const std::lock_guard lock(shared->mutex);
        if (shared->stopping) return;
      }
      (*handler)(*report);
      {
        const std::lock_guard lock(shared->mutex);
        shared->lastHandled = number;
      }
      shared->handled.notify_all();
    });

    std::unique_lock lock(shared_->mutex);
    shared_->handled.wait(lock,
                          [&] { return shared_->stopping || shared_->lastHandled >= number; });
    if (shared_->stopping) return;
  }
}

}  // namespace hidflash::lin
