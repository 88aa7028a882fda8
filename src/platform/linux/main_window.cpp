#include "platform/linux/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <QStyledItemDelegate>
#include <algorithm>
#include <exception>

#include "app/tool.h"
#include "platform/linux/qt_text.h"
#include "platform/linux/transfer_wait.h"
#include "texts/texts.h"

namespace hidflash::lin {

namespace {

// Tahoma and MS Sans Serif come with Windows only. Liberation Sans has about
// their width, so the texts fit the controls as they do on Windows; DejaVu
// Sans, wider, is the last resort.
void installFontFallbacks() {
  static const bool done = [] {
    const QStringList fallbacks{"Liberation Sans", "DejaVu Sans"};
    QFont::insertSubstitutions("Tahoma", fallbacks);
    QFont::insertSubstitutions("MS Sans Serif", fallbacks);
    return true;
  }();
  (void)done;
}

// The log's rows are 14 pixels high whatever the font.
class FixedRowDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(14);
    return size;
  }
};

}  // namespace

// The update's progress bar. It shows no text, yet QProgressBar works out its
// percentage text each time its value changes (to decide whether to repaint);
// a hidden text is empty here, so that costs nothing.
//
// And an update moves the bar every block, about every millisecond, while its
// filled part grows by a pixel only about every 18 blocks. Each new value
// still costs QProgressBar several microseconds (an accessibility notice, the
// style's sizes to decide whether to repaint), most of what the window adds
// to a block. So a position is passed on only when the filled part's width in
// pixels changes, at either end, on the first step from the start (the style
// paints a bar that has begun differently from an empty one, even with no
// width yet), after a new range, and whenever the bar's size or style
// changes: the bar paints what it would paint with every value.
class ProgressBar final : public QProgressBar {
 public:
  using QProgressBar::QProgressBar;

  [[nodiscard]] QString text() const override {
    return isTextVisible() ? QProgressBar::text() : QString();
  }

  void setLimit(int maximum) {
    if (maximum == this->maximum()) return;
    setMaximum(maximum);
    passOn(position_);
  }

  void setPosition(int position) {
    position_ = position;
    if (position == value()) return;
    if (value() <= minimum() || position == minimum() || position == maximum() ||
        filled(position) != filled(value())) {
      setValue(position);
    }
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    contentsWidth_ = -1;
    QProgressBar::resizeEvent(event);
    passOn(position_);
  }
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::StyleChange) contentsWidth_ = -1;
    QProgressBar::changeEvent(event);
    passOn(position_);
  }

 private:
  void passOn(int position) {
    position_ = std::clamp(position, minimum(), maximum());
    setValue(position_);
  }

  // The width the style paints the filled part in, for `value`.
  long long filled(int value) {
    if (contentsWidth_ < 0) {
      QStyleOptionProgressBar option;
      initStyleOption(&option);
      contentsWidth_ =
          style()->subElementRect(QStyle::SE_ProgressBarContents, &option, this).width();
    }
    const long long steps = static_cast<long long>(maximum()) - minimum();
    return steps > 0 ? (static_cast<long long>(value) - minimum()) * contentsWidth_ / steps : 0;
  }

  int position_ = 0;
  int contentsWidth_ = -1;
};

namespace {

QLabel* makeLabel(QWidget* parent, const char* name, int x, int y, const QFont& font) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setFont(font);
  label->move(x, y);
  label->adjustSize();
  return label;
}

}  // namespace

QFont windowsFont(const QString& family, int height, bool bold) {
  installFontFallbacks();
  QFont font(family);
  font.setBold(bold);
  font.setStyleStrategy(QFont::PreferAntialias);
  if (height < 0) {
    font.setPixelSize(-height);
    return font;
  }
  // A cell height: the largest pixel size whose line fits in it.
  int pixels = height;
  font.setPixelSize(pixels);
  while (pixels > 1 && QFontMetrics(font).height() > height) {
    font.setPixelSize(--pixels);
  }
  return font;
}

TMForm::TMForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint) {
  setObjectName("MForm");
  setWindowTitle(qs(texts::kFormCaptionDesign));
  setFont(windowsFont("Tahoma", -11));
  setFixedSize(kClientWidth, kClientHeight);

  const QFont tahoma16 = windowsFont("Tahoma", 16);

  B1 = makeButton("B1", 5, 5, 371, 42);
  B1->setFont(windowsFont("MS Sans Serif", -13, true));
  B1->setEnabled(false);

  Pr1 = new ProgressBar(this);
  Pr1->setObjectName("Pr1");
  Pr1->setGeometry(5, 53, 370, 16);
  Pr1->setRange(0, 127);
  Pr1->setValue(0);
  Pr1->setTextVisible(false);

  Label1 = makeLabel(this, "Label1", 11, 70, windowsFont("MS Sans Serif", -16, true));
  L33 = makeLabel(this, "L33", 8, 107, tahoma16);

  E1 = new QLineEdit(this);
  E1->setObjectName("E1");
  E1->setGeometry(5, 129, 245, 21);
  E1->setReadOnly(true);
  E1->setFocusPolicy(Qt::ClickFocus);

  L44 = makeLabel(this, "L44", 280, 107, tahoma16);
  L3 = makeLabel(this, "L3", 280, 129, windowsFont("Tahoma", 20));
  // Lies below the client area, so it is never seen.
  L4 = makeLabel(this, "L4", 10, 274, windowsFont("Tahoma", -16));

  Panel1 = new QFrame(this);
  Panel1->setObjectName("Panel1");
  Panel1->setFrameShape(QFrame::NoFrame);
  Panel1->setGeometry(kClientWidth - 187, 0, 187, kClientHeight);

  LB = new QListWidget(Panel1);
  LB->setObjectName("LB");
  LB->setFont(windowsFont("Tahoma", -12));
  LB->setItemDelegate(new FixedRowDelegate(LB));
  LB->setUniformItemSizes(true);
  LB->setFocusPolicy(Qt::ClickFocus);
  LB->setAutoScroll(false);
  // A line wider than the box is cut at the edge, never shortened with "…".
  LB->setTextElideMode(Qt::ElideNone);
  LB->setGeometry(0, 0, 187, kClientHeight - 25);

  Button1 = new QPushButton(qs(texts::kButton1Caption), Panel1);
  Button1->setObjectName("Button1");
  Button1->setGeometry(0, kClientHeight - 25, 187, 25);

  // The service buttons are part of the window but never shown.
  Button2 = makeButton("Button2", 19, 343, 135, 25);
  Button2->setText(qs(texts::kButton2Caption));
  Button3 = makeButton("Button3", 19, 316, 134, 25);
  Button3->setText(qs(texts::kButton3Caption));
  Button4 = makeButton("Button4", 58, 240, 133, 25);
  Button4->setText(qs(texts::kButton4Caption));
  B5 = makeButton("B5", 30, 271, 145, 25);
  B5->setText(qs(texts::kB5Caption));
  Button6 = makeButton("Button6", 160, 316, 137, 52);
  Button6->setText(qs(texts::kButton6Caption));
  for (QPushButton* hidden : {Button2, Button3, Button4, B5, Button6}) hidden->hide();

  // Tab order: the update button, then the log's button (E1 and LB are not in it).
  setTabOrder(B1, Button1);
}

TMForm::~TMForm() = default;

QPushButton* TMForm::makeButton(const char* name, int x, int y, int width, int height) {
  auto* button = new QPushButton(this);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(x, y, width, height);
  return button;
}

void TMForm::attach(Tool& tool) {
  tool_ = &tool;
  const auto wire = [this](QPushButton* button, void (Tool::*handler)()) {
    connect(button, &QPushButton::clicked, this, [this, handler] { run(handler); });
  };
  wire(B1, &Tool::B1Click);
  wire(Button1, &Tool::Button1Click);
  wire(Button2, &Tool::Button2Click);
  wire(Button3, &Tool::Button3Click);
  wire(Button4, &Tool::Button4Click);
  wire(B5, &Tool::B5Click);
  wire(Button6, &Tool::Button6Click);
}

void TMForm::run(void (Tool::*handler)()) {
  if (tool_ == nullptr) return;
  try {
    (tool_->*handler)();
  } catch (const std::exception& error) {
    QMessageBox::critical(this, errorBoxCaption(), QString::fromUtf8(error.what()));
  }
}

QString TMForm::errorBoxCaption() {
  return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

void TMForm::showCentered() {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
  show();
}

void TMForm::closeEvent(QCloseEvent* event) {
  // Asked while a feature transfer is in flight: the handler that made it
  // ends first (its remaining transfers fail at once), then the window closes.
  if (transferInFlight()) {
    event->ignore();
    QPointer<TMForm> self(this);
    requestCloseAfterTransfer([self] {
      if (self) self->close();
    });
    return;
  }
  if (tool_ != nullptr) tool_->FormClose();
  event->accept();
}

void TMForm::setText(Control control, std::string_view text) {
  const QString value = qs(text);
  const auto label = [&value](QLabel* target) {
    // The poll sets the battery value twice a second, mostly unchanged; a
    // label's size is worked out again only when its text changes.
    if (target->text() == value) return;
    target->setText(value);
    target->adjustSize();  // the labels size themselves to their text
  };
  switch (control) {
    case Control::Form:
      setWindowTitle(value);
      break;
    case Control::B1:
      B1->setText(value);
      break;
    case Control::Label1:
      label(Label1);
      break;
    case Control::L33:
      label(L33);
      break;
    case Control::L44:
      label(L44);
      break;
    case Control::L3:
      label(L3);
      break;
    case Control::E1:
      E1->setText(value);
      E1->setCursorPosition(0);
      break;
  }
}

void TMForm::setB1Enabled(bool enabled) { B1->setEnabled(enabled); }

void TMForm::setProgressMax(int maximum) { Pr1->setLimit(maximum); }

void TMForm::setProgressPosition(int position) {
  // QProgressBar ignores a value outside its range; the native bar shows
  // such a value at the nearest end.
  Pr1->setPosition(std::clamp(position, Pr1->minimum(), Pr1->maximum()));
}

void TMForm::appendLog(std::string_view line) { LB->addItem(qs(line)); }

void TMForm::clearLog() { LB->clear(); }

}  // namespace hidflash::lin
