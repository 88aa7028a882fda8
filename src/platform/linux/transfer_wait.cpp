#include "platform/linux/transfer_wait.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace hidflash::lin {

namespace {

// One worker for every transfer: the UI thread hands it a call and waits.
// The scheduler places it where it likes. An update hands it a batch of
// blocks at a time, tens of milliseconds long, while the UI thread paints the
// window; held to the UI thread's processor, the two would take turns.
class Worker {
 public:
  ~Worker() {
    {
      std::lock_guard hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void start(const std::function<int()>& call, QAbstractEventDispatcher* dispatcher) {
    {
      std::lock_guard hold(lock_);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      call_ = &call;
      dispatcher_ = dispatcher;
      done_ = false;
      inLoop_ = false;
    }
    // Notified after the lock is let go, so the worker does not wake only to
    // wait for it.
    wake_.notify_one();
  }

  // The UI thread is about to wait in its event loop: from now on the end of
  // the call must wake that loop. False when the call has already ended.
  bool enterLoop() {
    std::lock_guard hold(lock_);
    inLoop_ = !done_;
    return inLoop_;
  }

  // Waits up to `limit` for the call to end; its result, if it has.
  bool wait(std::chrono::milliseconds limit, int& result) {
    std::unique_lock hold(lock_);
    if (!finished_.wait_for(hold, limit, [this] { return done_; })) return false;
    result = result_;
    return true;
  }

 private:
  void run() {
    std::unique_lock hold(lock_);
    for (;;) {
      wake_.wait(hold, [this] { return stop_ || call_ != nullptr; });
      if (stop_) return;
      const std::function<int()>* call = call_;
      hold.unlock();
      const int result = (*call)();
      hold.lock();
      call_ = nullptr;
      result_ = result;
      done_ = true;
      // Only a UI thread asleep in its event loop needs the dispatcher woken;
      // one waiting on `finished_` (nearly every transfer) would otherwise
      // find a stale wake-up at its next wait in the loop and go round it for
      // nothing, with two more system calls. It is woken under the lock, so
      // the UI thread cannot see the call ended, return and let its
      // dispatcher go before this is done.
      if (inLoop_ && dispatcher_ != nullptr) dispatcher_->wakeUp();
      hold.unlock();
      finished_.notify_one();
      hold.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::thread thread_;
  const std::function<int()>* call_ = nullptr;
  QAbstractEventDispatcher* dispatcher_ = nullptr;
  bool done_ = false;
  bool inLoop_ = false;
  bool stop_ = false;
  int result_ = 0;
};

// The UI thread's state; touched only on the UI thread.
struct State {
  bool inFlight = false;
  bool closing = false;
  std::function<void()> close;
  // Calls for the tool: each posted token runs the oldest one, unless a
  // transfer is in flight; then the token is owed and posted again after.
  std::deque<std::pair<QPointer<QObject>, std::function<void()>>> calls;
  int owed = 0;
};

State& state() {
  static State s;
  return s;
}

Worker& worker() {
  static Worker w;
  return w;
}

bool onUiThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

// Queued from any thread; runs on the UI thread.
std::mutex postLock;

void runOne();

void postToken() {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { runOne(); }, Qt::QueuedConnection);
}

void runOne() {
  State& s = state();
  if (s.inFlight) {
    ++s.owed;
    return;
  }
  std::pair<QPointer<QObject>, std::function<void()>> next;
  {
    std::lock_guard hold(postLock);
    if (s.calls.empty()) return;
    next = std::move(s.calls.front());
    s.calls.pop_front();
  }
  if (next.first != nullptr && next.second) next.second();
}

}  // namespace

int runTransfer(const std::function<int()>& transfer) {
  State& s = state();
  if (!onUiThread() || s.inFlight) return transfer();
  // A close was asked for: the handler is to end, not to talk on.
  if (s.closing) return -ECANCELED;
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  Worker& w = worker();
  w.start(transfer, dispatcher);
  int result = 0;
  // Most transfers end within a millisecond or two: no event is looked at
  // for them, exactly as when the call ran here.
  if (w.wait(std::chrono::milliseconds(20), result)) return result;
  if (!w.enterLoop() && w.wait(std::chrono::milliseconds(0), result)) return result;
  s.inFlight = true;
  constexpr auto flags = QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers |
                         QEventLoop::X11ExcludeTimers | QEventLoop::WaitForMoreEvents;
  while (!w.wait(std::chrono::milliseconds(0), result)) {
    if (dispatcher != nullptr) {
      dispatcher->processEvents(flags);
    } else {
      w.wait(std::chrono::milliseconds(50), result);
    }
  }
  s.inFlight = false;
  for (; s.owed > 0; --s.owed) postToken();
  return result;
}

bool transferInFlight() { return onUiThread() && state().inFlight; }

void requestCloseAfterTransfer(std::function<void()> close) {
  State& s = state();
  s.closing = true;
  s.close = std::move(close);
  postToTool(QCoreApplication::instance(), [] {
    State& st = state();
    st.closing = false;
    if (auto run = std::move(st.close)) run();
  });
}

bool closeRequested() { return state().closing; }

void postToTool(QObject* context, std::function<void()> call) {
  {
    std::lock_guard hold(postLock);
    state().calls.emplace_back(context, std::move(call));
  }
  postToken();
}

}  // namespace hidflash::lin
