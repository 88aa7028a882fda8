// hidflash-demo: the tool's window driving a simulated instrument, for
// developers (the product, hidflash, reads no options). Its options are those
// of the Windows demo, hidflash-demo.exe, where the two have the same thing
// to do.
//
//   hidflash-demo                 the window and a panel to plug, unplug and
//                                 give faults to the instrument
//   hidflash-demo --auto          press B1 once it is enabled, wait for the
//                                 end of the update, save a screenshot, print
//                                 the operator log; exit 0 only when the log
//                                 ends with the success line and the
//                                 instrument holds the image
//
// Options: --auto (automatic without DISPLAY and WAYLAND_DISPLAY; on Qt's
// offscreen platform unless QT_QPA_PLATFORM names another), --log FILE (the
// automatic run also writes the operator log to FILE, UTF-8), --screenshot
// FILE (default hidflash-demo.png), --midway-screenshot FILE (the window
// half-way through the update), --echo (the instrument echoes every command
// code: slower), --latency-us N (a real delay before each transfer), --limit
// SECONDS (give up the automatic run after; default 600).
//
// --write-error-box: the instrument garbles the echo of the update's not-valid
// mark four times, so «Ошибка записи» opens at the first press of B1 and the
// update stops with no block written. The automatic run keeps the box open
// about two seconds (no block may be written behind it), closes it, and
// presses B1 again once the poll has enabled it, which runs the whole update.
//
// --keep-box (an automatic run with --write-error-box): the run prints
// "BOX 0x<X window>" for the box and "MAIN 0x<X window>" for the main window,
// leaves the box open, and closes the main window when a line arrives on
// standard input. The process must then end at once with exit code 0.
//
// Measurement modes (offscreen without a display, like --auto):
//   --startup         print SHOWN when the window first paints and FIRST_POLL
//                     when the first poll reaches the instrument, then exit
//   --idle-seconds N  never press B1: poll for N seconds, then print the CPU
//                     time the process used (IDLE_CPU_MS), measured from one
//                     second after start-up
//   --unplugged       start with no instrument plugged in
//   --hidraw          the instrument behind the product's own hidraw back end
//                     (its controller, devices and worker-thread transfers;
//                     only the kernel and udev are simulated), as the real
//                     hidflash drives a plugged instrument; with --auto or
//                     --idle-seconds (the panel plugs nothing in this mode)
// An automatic update also prints UPDATE_MS, the time from the B1 press to the
// completion, on stderr. Stderr also tells when the sleep inhibitor is taken
// and released ("hidflash.power: ...").

#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/app_shell.h"
#include "platform/linux/demo/demo_panel.h"
#include "platform/linux/demo/sim_hidraw_system.h"
#include "platform/linux/hid/linux_hid_controller.h"
#include "platform/linux/qt_text.h"
#include "protocol/commands.h"
#include "sim/instrument.h"
#include "sim/sim_hid.h"
#include "texts/texts.h"
#include "update/firmware_image.h"

namespace {

using namespace hidflash;
using hidflash::lin::qs;

struct Options {
  bool automatic = false;
  bool echo = false;
  bool startup = false;
  bool unplugged = false;
  bool writeErrorBox = false;
  bool keepBox = false;
  bool hidraw = false;
  int idleSeconds = 0;
  long latencyUs = 0;
  int limitSeconds = 600;
  QString screenshot = "hidflash-demo.png";
  QString midwayScreenshot;
  QString logPath;
};

std::optional<Options> parse(int argc, char* argv[]) {
  Options options;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  options.automatic =
      (display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0');
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--auto") {
      options.automatic = true;
    } else if (arg == "--echo") {
      options.echo = true;
    } else if (arg == "--startup") {
      options.startup = true;
    } else if (arg == "--unplugged") {
      options.unplugged = true;
    } else if (arg == "--write-error-box") {
      options.writeErrorBox = true;
    } else if (arg == "--keep-box") {
      options.keepBox = true;
    } else if (arg == "--hidraw") {
      options.hidraw = true;
    } else if (arg == "--log" && hasValue) {
      options.logPath = QString::fromLocal8Bit(argv[++i]);
    } else if (arg == "--idle-seconds" && hasValue) {
      options.idleSeconds = std::atoi(argv[++i]);
    } else if (arg == "--screenshot" && hasValue) {
      options.screenshot = QString::fromLocal8Bit(argv[++i]);
    } else if (arg == "--midway-screenshot" && hasValue) {
      options.midwayScreenshot = QString::fromLocal8Bit(argv[++i]);
    } else if (arg == "--latency-us" && hasValue) {
      options.latencyUs = std::atol(argv[++i]);
    } else if (arg == "--limit" && hasValue) {
      options.limitSeconds = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: hidflash-demo [--auto] [--log FILE] [--write-error-box] [--keep-box]"
                   " [--screenshot FILE] [--midway-screenshot FILE] [--echo] [--latency-us N]"
                   " [--limit SECONDS] [--startup] [--idle-seconds N] [--unplugged] [--hidraw]\n";
      return std::nullopt;
    }
  }
  if (options.keepBox) options.writeErrorBox = true;
  if (options.hidraw &&
      (options.unplugged || options.startup || (!options.automatic && options.idleSeconds <= 0))) {
    std::cerr << "hidflash-demo: --hidraw runs with --auto or --idle-seconds, the instrument "
                 "plugged in\n";
    return std::nullopt;
  }
  if (options.startup || options.idleSeconds > 0 || options.keepBox) options.automatic = true;
  return options;
}

// Calls `onEvent` for each event of the watched objects that `wanted` picks.
class EventWatch final : public QObject {
 public:
  EventWatch(std::function<bool(QObject*, QEvent*)> wanted, std::function<void()> onEvent)
      : wanted_(std::move(wanted)), onEvent_(std::move(onEvent)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (wanted_(watched, event)) onEvent_();
    return false;
  }

 private:
  std::function<bool(QObject*, QEvent*)> wanted_;
  std::function<void()> onEvent_;
};

// The unattended run: the operator presses B1 once it is enabled and waits
// until the poll runs again after the update.
//
// It looks at the window when something happens (B1 enabled, a box shown, a
// log line) rather than on a short timer of its own: a timer waking the loop
// every few milliseconds would be counted in the update's time.
class AutoRun {
 public:
  AutoRun(lin::ToolWindow& window, std::shared_ptr<sim::Instrument> instrument, Options options)
      : window_(window),
        instrument_(std::move(instrument)),
        options_(std::move(options)),
        b1_(window_.form().findChild<QPushButton*>("B1")),
        b1Watch_([](QObject*, QEvent* event) { return event->type() == QEvent::EnabledChange; },
                 [this] { later(); }),
        boxWatch_(
            [](QObject* watched, QEvent* event) {
              return event->type() == QEvent::Show && qobject_cast<QMessageBox*>(watched);
            },
            [this] { later(); }) {
    b1_->installEventFilter(&b1Watch_);
    qApp->installEventFilter(&boxWatch_);
    // The completion's time is taken when its log line appears.
    auto* log = window_.form().findChild<QListWidget*>("LB");
    QObject::connect(
        log->model(), &QAbstractItemModel::rowsInserted,
        [this, log](const QModelIndex&, int first, int) {
          if (phase_ == Phase::Updating && log->item(first)->text() == qs(texts::kUpdateDone)) {
            doneAt_ = std::chrono::steady_clock::now();
            later();
          }
        });
    if (!options_.midwayScreenshot.isEmpty()) {
      QObject::connect(window_.form().findChild<QProgressBar*>("Pr1"), &QProgressBar::valueChanged,
                       [this] { midway(); });
    }
    // What no event announces (an update that ends without its success
    // line) is seen by a slow look.
    QObject::connect(&watch_, &QTimer::timeout, [this] { step(); });
    watch_.start(500);
    QTimer::singleShot(std::chrono::seconds(options_.limitSeconds), [this] {
      std::cerr << "hidflash-demo: the update did not end within " << options_.limitSeconds
                << " s\n";
      finish();
    });
    later();
  }

 private:
  enum class Phase { WaitForB1, Pressing, Updating, Settling, Done };
  // How long --write-error-box keeps its box open.
  static constexpr std::chrono::seconds kBoxOpen{2};

  // A look at the window from the loop, once the current handler is done.
  void later() {
    QMetaObject::invokeMethod(
        &watch_, [this] { step(); }, Qt::QueuedConnection);
  }

  void step() {
    if (options_.keepBox) {
      keepBox();
    } else {
      closeBoxes();
    }
    switch (phase_) {
      case Phase::WaitForB1:
        if (b1_->isEnabled()) {
          phase_ = Phase::Pressing;
          // Queued, so that boxes are still looked after while the click's
          // handler waits in one.
          QMetaObject::invokeMethod(
              b1_,
              [this] {
                pressedAt_ = std::chrono::steady_clock::now();
                ++presses_;
                b1_->click();
                phase_ = Phase::Updating;
                later();
              },
              Qt::QueuedConnection);
        }
        break;
      case Phase::Pressing:
        break;
      case Phase::Updating:
        if (!window_.tool().timer(1).running()) break;
        if (options_.writeErrorBox && presses_ == 1) {
          // The first update stops at the box: once it is closed, press again
          // as soon as B1 is enabled.
          if (!boxText_.isEmpty() && !boxOpen()) {
            phase_ = Phase::WaitForB1;
            later();
          }
        } else {
          // The update has ended; the poll that follows shows the instrument's
          // state in the status line, and the screenshot shows that.
          phase_ = Phase::Settling;
          QTimer::singleShot(700, [this] { finish(); });
        }
        break;
      case Phase::Settling:
      case Phase::Done:
        break;
    }
  }

  static QMessageBox* openBox() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (box != nullptr && box->isVisible()) return box;
    }
    return nullptr;
  }
  static bool boxOpen() { return openBox() != nullptr; }

  // An automatic run has nobody to close a box: say what it said and close
  // it. With --write-error-box it stays open a while first, and no block may
  // be written behind it.
  void closeBoxes() {
    QMessageBox* box = openBox();
    if (box == nullptr) {
      boxSince_.reset();
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!boxSince_) {
      boxSince_ = now;
      boxText_ = box->text();
      std::cout << "[box] " << boxText_.toStdString() << std::endl;
    }
    if (!options_.writeErrorBox) {
      box->accept();
      boxSince_.reset();
      return;
    }
    if (instrument_->blocksWritten() != 0) blockedBehindBox_ = false;
    if (now - *boxSince_ < kBoxOpen) return;
    boxSince_.reset();
    box->accept();
  }

  // Says which X windows the box and the main window are, once, and closes the
  // main window, box still open, when standard input has a line.
  void keepBox() {
    if (stdinWatch_ != nullptr) return;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (box == nullptr || !box->isVisible()) continue;
      std::cout << "BOX 0x" << std::hex << box->winId() << "\nMAIN 0x" << window_.form().winId()
                << std::dec << std::endl;
      stdinWatch_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &watch_);
      QObject::connect(stdinWatch_, &QSocketNotifier::activated, [this] {
        stdinWatch_->setEnabled(false);
        window_.form().close();
      });
      return;
    }
  }

  void midway() {
    if (options_.midwayScreenshot.isEmpty() || midwayTaken_) return;
    auto* bar = window_.form().findChild<QProgressBar*>("Pr1");
    if (bar->value() * 2 >= bar->maximum() && bar->maximum() > 127) {
      midwayTaken_ = true;
      window_.form().grab().save(options_.midwayScreenshot);
    }
  }

  void finish() {
    if (phase_ == Phase::Done) return;
    phase_ = Phase::Done;
    watch_.stop();
    const bool saved = window_.form().grab().save(options_.screenshot);
    auto* log = window_.form().findChild<QListWidget*>("LB");
    QString last;
    for (int i = 0; i < log->count(); ++i) {
      last = log->item(i)->text();
      std::cout << last.toStdString() << '\n';
    }
    std::cout.flush();
    if (!options_.logPath.isEmpty()) {
      QFile file(options_.logPath);
      if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        for (int i = 0; i < log->count(); ++i) file.write((log->item(i)->text() + '\n').toUtf8());
      } else {
        std::cerr << "hidflash-demo: cannot write the log to " << options_.logPath.toStdString()
                  << "\n";
      }
    }
    bool done = last == qs(texts::kUpdateDone);
    if (options_.writeErrorBox && boxText_ != qs(texts::kWriteError)) {
      std::cerr << "hidflash-demo: the write error box did not open\n";
      done = false;
    }
    if (!blockedBehindBox_) {
      std::cerr << "hidflash-demo: blocks were written behind the box\n";
      done = false;
    }
    const bool matches = instrument_->areaMatchesImage();
    std::cerr << "hidflash-demo: screenshot " << (saved ? "saved to " : "NOT saved to ")
              << options_.screenshot.toStdString() << "; instrument area "
              << (matches ? "matches" : "differs from") << " the image; blocks written "
              << instrument_->blocksWritten() << "\n";
    if (done && doneAt_) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(*doneAt_ - pressedAt_).count();
      std::cerr << "UPDATE_MS " << ms << std::endl;
    }
    QCoreApplication::exit(done && matches && saved ? 0 : 1);
  }

  lin::ToolWindow& window_;
  std::shared_ptr<sim::Instrument> instrument_;
  Options options_;
  QPushButton* b1_;
  EventWatch b1Watch_;
  EventWatch boxWatch_;
  QTimer watch_;
  Phase phase_ = Phase::WaitForB1;
  bool midwayTaken_ = false;
  int presses_ = 0;
  std::optional<std::chrono::steady_clock::time_point> boxSince_;
  QString boxText_;
  bool blockedBehindBox_ = true;
  QSocketNotifier* stdinWatch_ = nullptr;
  std::chrono::steady_clock::time_point pressedAt_;
  std::optional<std::chrono::steady_clock::time_point> doneAt_;
};

double cpuMilliseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Prints SHOWN when the window receives its first paint, for a launcher that
// times the lines as they arrive.
class FirstPaint final : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      std::cout << "SHOWN" << std::endl;
      watched->removeEventFilter(this);
    }
    return false;
  }
};

// Polls without pressing B1; reports the CPU time of `seconds` of it, taken
// after a second of settling so that start-up is not counted.
void measureIdle(int seconds) {
  constexpr int kSettleMs = 1000;
  QTimer::singleShot(kSettleMs, [seconds] {
    const double cpuStart = cpuMilliseconds();
    const auto wallStart = std::chrono::steady_clock::now();
    QTimer::singleShot(std::chrono::seconds(seconds), [cpuStart, wallStart] {
      const double cpu = cpuMilliseconds() - cpuStart;
      const double wall =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart)
              .count();
      std::cout << "IDLE_CPU_MS " << cpu << " WALL_MS " << wall << " PER_MINUTE_MS "
                << cpu * 60000.0 / wall << std::endl;
      QCoreApplication::exit(0);
    });
  });
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::optional<Options> options = parse(argc, argv);
  if (!options) return 2;
  if (options->automatic && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  lin::setDesktopIdentity();
  lin::closeWindowsOnSignals();
  // The demo's log says when the sleep inhibitor is taken and released.
  QLoggingCategory::setFilterRules(QStringLiteral("hidflash.power.info=true"));

  // The controller's calls are queued on the UI loop; any still pending when
  // the demo ends are dropped with this object.
  QObject postTarget;
  sim::SimHidController hid([&postTarget](std::function<void()> fn) {
    QMetaObject::invokeMethod(&postTarget, std::move(fn), Qt::QueuedConnection);
  });
  const auto started = std::chrono::steady_clock::now();
  sim::InstrumentConfig config;
  demo::setReplyStyle(config, options->echo);
  auto instrument = std::make_shared<sim::Instrument>(
      config,
      [started] {
        return std::chrono::duration_cast<sim::Micros>(std::chrono::steady_clock::now() - started);
      },
      nullptr);
  instrument->setRecording(false);
  instrument->setExpectedImage(FirmwareImage());
  if (options->startup) {
    // The instrument's per-transfer hook: the first transfer is the first
    // poll's (an arrival exchanges nothing).
    instrument->setLatency(sim::Micros(1), [reported = false](sim::Micros) mutable {
      if (reported) return;
      reported = true;
      std::cout << "FIRST_POLL" << std::endl;
      QMetaObject::invokeMethod(
          qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
  } else if (options->latencyUs > 0) {
    instrument->setLatency(sim::Micros(options->latencyUs),
                           [](sim::Micros wait) { std::this_thread::sleep_for(wait); });
  }
  if (options->writeErrorBox) {
    // The mark's write answers status 0, so that each garbled echo is one
    // failed try: the update gives up after its fourth.
    instrument->config().replies[cmdWriteCell].status = sim::Status::Zero;
    instrument->addFault(sim::Fault{sim::FaultKind::WrongEcho, cmdWriteCell, 1, 4, 0});
  }
  std::unique_ptr<lin::LinuxHidController> hidraw;
  if (options->hidraw) {
    lin::LinuxHidOptions through;
    through.system = lin::simulatedHidSystem(instrument);
    through.sysfsHidraw = "/nonexistent";  // the descriptor comes from the node
    hidraw = std::make_unique<lin::LinuxHidController>(std::move(through));
  } else if (options->unplugged) {
    // Not plugged until the panel plugs it in.
    instrument->setPlugged(false);
  } else {
    hid.plug(instrument);
  }

  lin::ToolWindow window(hidraw ? static_cast<HidController&>(*hidraw) : hid);
  FirstPaint firstPaint;
  if (options->startup) window.form().installEventFilter(&firstPaint);
  window.tool().FormCreate();
  if (hidraw) {
    hidraw->start();
  } else {
    hid.start();
  }
  window.form().showCentered();

  std::unique_ptr<demo::DemoPanel> panel;
  std::unique_ptr<AutoRun> run;
  if (options->startup) {
    // Ends at the first poll.
  } else if (options->idleSeconds > 0) {
    measureIdle(options->idleSeconds);
  } else if (options->automatic) {
    run = std::make_unique<AutoRun>(window, instrument, *options);
  } else {
    panel = std::make_unique<demo::DemoPanel>(hid, instrument);
    panel->move(window.form().frameGeometry().bottomLeft() + QPoint(0, 40));
    // Closing the tool's window ends the demo, even with the panel open.
    panel->setAttribute(Qt::WA_QuitOnClose, false);
    panel->show();
  }
  return QApplication::exec();
}
