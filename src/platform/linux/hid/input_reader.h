// The background reader of a claimed device: a thread that reads input
// reports from a handle of its own and hands each one to the UI thread,
// waiting there until the UI thread has handled it before it reads the next.
//
// The thread sleeps until a report comes: its wait for input (poll) also
// watches an eventfd that the stop signals, and its wait for the UI thread
// ends as soon as the reader is stopped. So an idle reader costs no wake-ups,
// and the UI thread can stop it at any time (device removed, controller
// destroyed, even from inside the handler) without a deadlock; a report
// still queued when it stops is dropped instead of handled.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "platform/linux/hid/hidraw_system.h"

namespace hidflash::lin {

class InputReader {
 public:
  // Queues a callback on the UI thread (callable from any thread).
  using Post = std::function<void(std::function<void()>)>;
  // Runs on the UI thread with one input report as the device sent it.
  using Handler = std::function<void(std::span<const std::uint8_t>)>;

  // Takes ownership of the open descriptor `fd` and of the eventfd `wakeFd`
  // (the stop signals it) and starts reading at once.
  InputReader(std::shared_ptr<HidSystem> system, int fd, int wakeFd, Post post, Handler handler);
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;
  // Stops the thread and closes both descriptors.
  ~InputReader();

 private:
  // What the thread and the callbacks it queued share; it outlives the
  // reader when a callback is still queued.
  struct Shared {
    std::mutex mutex;
    std::condition_variable handled;
    bool stopping = false;
    std::uint64_t lastHandled = 0;
  };

  void run();

  std::shared_ptr<HidSystem> system_;
  int fd_;
  Post post_;
  std::shared_ptr<const Handler> handler_;
  int wakeFd_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread thread_;
};

}  // namespace hidflash::lin
