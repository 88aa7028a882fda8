// The kernel rig's operator: a library loaded into the real hidflash with
// LD_PRELOAD, so that the rig runs the product's own executable, with
// whichever HID back end it was built with, and still presses its button.
//
// Once the application object exists it watches the main window every 10 ms
// and writes one line per change to the file in HIDFLASH_OPERATOR_LOG,
// "<ms since start> <what> <text>":
//   label <text>   the status line (Label1) shows a new text
//   log <text>     a line was added to the log (LB)
//   b1 on|off      the update button was enabled or disabled
//   box <text>     a message box was shown (the operator closes it)
//   press          the operator pressed the update button
//   quit           the application is ending
// HIDFLASH_OPERATOR_PRESSES=N: press the update button each time it is
// enabled, N times in all (default 0: watch only).
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

namespace {

class Operator final : public QObject {
 public:
  Operator(std::FILE* out, int presses) : QObject(qApp), out_(out), presses_(presses) {
    clock_.start();
    connect(&watch_, &QTimer::timeout, this, [this] { step(); });
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { line("quit", {}); });
    watch_.start(10);
  }

 private:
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
      if (widget->objectName() == QLatin1String("MForm")) form_ = widget;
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
                for (int i = first; i <= last; ++i) line("log", log->item(i)->text());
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
      // Queued, so the watch keeps running while the click's handler waits
      // in a message box.
      QMetaObject::invokeMethod(
          b1,
          [this, b1] {
            line("press", {});
            b1->click();
            pressing_ = false;
          },
          Qt::QueuedConnection);
    }
  }

  std::FILE* out_;
  int presses_;
  QTimer watch_;
  QElapsedTimer clock_;
  QWidget* form_ = nullptr;
  QString label_;
  bool b1On_ = false;
  bool hooked_ = false;
  bool pressing_ = false;
};

void startOperator() {
  const char* path = std::getenv("HIDFLASH_OPERATOR_LOG");
  if (path == nullptr || *path == '\0') return;
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) {
    std::perror("hidflash operator: cannot write its log");
    return;
  }
  const char* presses = std::getenv("HIDFLASH_OPERATOR_PRESSES");
  new Operator(out, presses != nullptr ? std::atoi(presses) : 0);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(startOperator)
