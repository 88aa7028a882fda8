// The longest stretch a window goes unpainted while a feature transfer hangs.
//
//   hidflash-bench-unpainted [TRANSFER_MS] [TRANSFERS]   (default 1000 ms, 3)
//
// One window, asked to repaint every 20 ms (as a window system asks when
// another window moves over it), while the UI thread makes TRANSFERS
// transfers that each take TRANSFER_MS (an instrument that does not answer
// holds a request for the USB stack's 5 s timeout):
//  * on the UI thread itself, as every transfer ran before the transfer wait;
//  * through the transfer wait (runTransfer), as the back ends run them now.
// Prints the longest gap between two paints for each, then what the hand-over
// to the worker costs a transfer that answers at once (20,000 of them).
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/linux/transfer_wait.h"

namespace {

class Painted : public QWidget {
 public:
  QElapsedTimer clock;
  qint64 last = -1;
  qint64 longest = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    const qint64 now = clock.elapsed();
    if (last >= 0 && now - last > longest) longest = now - last;
    last = now;
  }
};

// Asks the window for a repaint every 20 ms from another thread.
class Asker {
 public:
  explicit Asker(QWidget* w)
      : thread_([this, w] {
          while (!stop_) {
            QMetaObject::invokeMethod(
                w, [w] { w->update(); }, Qt::QueuedConnection);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~Asker() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const int transferMs = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int transfers = argc > 2 ? std::atoi(argv[2]) : 3;
  QApplication app(argc, argv);
  Painted window;
  window.resize(300, 200);
  window.show();
  window.clock.start();
  auto hang = [transferMs] {
    std::this_thread::sleep_for(std::chrono::milliseconds(transferMs));
    return 25;
  };
  Asker asker(&window);
  for (const bool wait : {false, true}) {
    // Settle: a few paints with nothing in flight.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 200) app.processEvents(QEventLoop::AllEvents, 20);
    window.longest = 0;
    window.last = window.clock.elapsed();
    for (int i = 0; i < transfers; ++i) {
      if (wait) {
        hidflash::lin::runTransfer(hang);
      } else {
        hang();
      }
    }
    app.processEvents(QEventLoop::AllEvents, 20);
    std::printf("%s: %d transfers of %d ms, longest unpainted %lld ms\n",
                wait ? "transfer wait" : "on the UI thread", transfers, transferMs,
                static_cast<long long>(window.longest));
  }
  // The price of the hand-over for the transfers of a normal update.
  constexpr int kQuick = 20'000;
  auto quick = [] { return 25; };
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < kQuick; ++i) quick();
  const double direct = static_cast<double>(timer.nsecsElapsed()) / kQuick / 1000.0;
  timer.restart();
  for (int i = 0; i < kQuick; ++i) hidflash::lin::runTransfer(quick);
  const double handed = static_cast<double>(timer.nsecsElapsed()) / kQuick / 1000.0;
  std::printf("a transfer that answers at once: %.2f us on the UI thread, %.2f us handed over\n",
              direct, handed);
  return 0;
}
