// The kernel rig's operator: a library loaded into the real hidflash with
// LD_PRELOAD, so that the rig runs the product's own executable, with
// whichever HID back end it was built with, and still presses its button.
//
// Once the application object exists it watches the main window every 10 ms
// (HIDFLASH_OPERATOR_WATCH_MS=N: every N ms; each look walks the window's
// widgets on the tool's UI thread) and writes one line per change to the
// file in HIDFLASH_OPERATOR_LOG, "<ms since start> <what> <text>":
//   label <text>   the status line (Label1) shows a new text
//   log <text>     a line was added to the log (LB)
//   b1 on|off      the update button was enabled or disabled
//   box <text>     a message box was shown (the operator closes it)
//   press          the operator pressed the update button
//   quit           the application is ending
//   clock <ms>     first line: CLOCK_MONOTONIC at the start, so that the
//                  rig can set the lines against the instrument's faults
//   unpainted <ms> with HIDFLASH_OPERATOR_PAINT_MS=N: the window went that
//                  long without a paint although it was asked for one every
//                  N ms (written for each new longest stretch above 100 ms)
// HIDFLASH_OPERATOR_PRESSES=N: press the update button each time it is
// enabled, N times in all (default 0: watch only).
// HIDFLASH_OPERATOR_QUIT_AT_SUCCESS=1: end the application as soon as
// «Прошивка успешно» is added to the log (whoever started it then only has
// to wait for the process).
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

namespace {

class Operator final : public QObject {
 public:
  Operator(std::FILE* out, int presses, int watchMs, bool quitAtSuccess)
      : QObject(qApp), out_(out), presses_(presses), quitAtSuccess_(quitAtSuccess) {
    clock_.start();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    line("clock", QString::number(static_cast<long long>(now.tv_sec) * 1000 +
                                  now.tv_nsec / 1'000'000 - clock_.elapsed()));
    connect(&watch_, &QTimer::timeout, this, [this] { step(); });
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
      line("quit", {});
      stopAsking_ = true;
      if (asker_.joinable()) asker_.join();
    });
    watch_.start(watchMs);
  }

 private:
  // Asks the main window for a repaint every N ms from a thread of its own,
  // as a window system asks when the window is uncovered, and keeps the
  // longest stretch between two paints.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == form_ && event->type() == QEvent::Paint) {
      const qint64 now = clock_.elapsed();
      const qint64 gap = now - lastPaint_;
      lastPaint_ = now;
      if (gap > longestGap_ && gap > 100) {
        longestGap_ = gap;
        line("unpainted", QString::number(gap));
      }
    }
    return false;
  }

  // Each paint costs the tool's UI thread a repaint of the whole window:
  // only the sessions that measure it ask for it.
  void startPaintProbe(int everyMs) {
    QPointer<QWidget> form = form_;
    lastPaint_ = clock_.elapsed();
    form_->installEventFilter(this);
    asker_ = std::thread([this, form, everyMs] {
      while (!stopAsking_) {
        QMetaObject::invokeMethod(
            qApp,
            [form] {
              if (form) form->update();
            },
            Qt::QueuedConnection);
        std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
      }
    });
  }

  void line(const char* what, const QString& text) {
    std::fprintf(out_, "%lld %s%s%s\n", static_cast<long long>(clock_.elapsed()), what,
                 text.isNull() ? "" : " ", text.toUtf8().constData());
    std::fflush(out_);
  }

  void step() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (box != nullptr && box->isVisible()) {
        line("box", box->text());
        box->accept();
      }
      if (widget->objectName() == QLatin1String("MForm") && form_ == nullptr) {
        form_ = widget;
        const char* every = std::getenv("HIDFLASH_OPERATOR_PAINT_MS");
        if (every != nullptr && std::atoi(every) > 0) startPaintProbe(std::atoi(every));
      }
    }
    if (form_ == nullptr) return;
    auto* label = form_->findChild<QLabel*>("Label1");
    auto* log = form_->findChild<QListWidget*>("LB");
    auto* b1 = form_->findChild<QPushButton*>("B1");
    if (label == nullptr || log == nullptr || b1 == nullptr) return;
    if (!hooked_) {
      hooked_ = true;
      for (int i = 0; i < log->count(); ++i) line("log", log->item(i)->text());
      connect(log->model(), &QAbstractItemModel::rowsInserted, this,
              [this, log](const QModelIndex&, int first, int last) {
                for (int i = first; i <= last; ++i) {
                  const QString text = log->item(i)->text();
                  line("log", text);
                  if (quitAtSuccess_ && text == QStringLiteral("Прошивка успешно")) {
                    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
                  }
                }
              });
    }
    if (label->text() != label_) {
      label_ = label->text();
      line("label", label_);
    }
    if (b1->isEnabled() != b1On_) {
      b1On_ = b1->isEnabled();
      line("b1", b1On_ ? "on" : "off");
    }
    if (b1On_ && presses_ > 0 && !pressing_) {
      --presses_;
      pressing_ = true;
      // From a timer of its own, so the watch keeps running while the
      // click's handler waits in a message box; a timer and not a queued
      // call, so that the click waits, as a real one does, while a feature
      // transfer is in flight.
      press_ = std::make_unique<QTimer>();
      press_->setSingleShot(true);
      press_->setInterval(0);
      QPointer<QPushButton> button = b1;
      connect(press_.get(), &QTimer::timeout, this, [this, button] {
        line("press", {});
        if (button) button->click();
        pressing_ = false;
      });
      press_->start();
    }
  }

  std::FILE* out_;
  int presses_;
  bool quitAtSuccess_;
  QTimer watch_;
  QElapsedTimer clock_;
  QWidget* form_ = nullptr;
  QString label_;
  bool b1On_ = false;
  bool hooked_ = false;
  bool pressing_ = false;
  std::unique_ptr<QTimer> press_;
  qint64 lastPaint_ = 0;
  qint64 longestGap_ = 0;
  std::atomic<bool> stopAsking_{false};
  std::thread asker_;
};

void startOperator() {
  const char* path = std::getenv("HIDFLASH_OPERATOR_LOG");
  if (path == nullptr || *path == '\0') return;
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) {
    std::perror("hidflash operator: cannot write its log");
    return;
  }
  const auto number = [](const char* name, int otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::atoi(value) : otherwise;
  };
  const int watchMs = number("HIDFLASH_OPERATOR_WATCH_MS", 10);
  new Operator(out, number("HIDFLASH_OPERATOR_PRESSES", 0), watchMs > 0 ? watchMs : 10,
               number("HIDFLASH_OPERATOR_QUIT_AT_SUCCESS", 0) == 1);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(startOperator)
