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
#include "platform/form.h"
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

// The log's rows are as high as the form says, whatever the font.
class FixedRowDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(form::kLogItemHeight);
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

QFont formFont(form::FontId font) {
  const form::Font& spec = form::kFonts[font];
  return windowsFont(QString::fromLatin1(spec.face), spec.height, spec.bold);
}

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
  setFont(formFont(form::kFormFont));
  setFixedSize(form::kClientWidth, form::kClientHeight);

  B1 = new QPushButton(this);
  B1->setEnabled(false);

  Pr1 = new ProgressBar(this);
  Pr1->setRange(0, 127);
  Pr1->setValue(0);
  Pr1->setTextVisible(false);

  Label1 = new QLabel(this);
  L33 = new QLabel(this);

  E1 = new QLineEdit(this);
  E1->setReadOnly(true);
  E1->setFocusPolicy(Qt::ClickFocus);

  L44 = new QLabel(this);
  L3 = new QLabel(this);
  L4 = new QLabel(this);

  Panel1 = new QFrame(this);
  Panel1->setFrameShape(QFrame::NoFrame);

  LB = new QListWidget(Panel1);
  LB->setItemDelegate(new FixedRowDelegate(LB));
  LB->setUniformItemSizes(true);
  LB->setFocusPolicy(Qt::ClickFocus);
  LB->setAutoScroll(false);
  // A line wider than the box is cut at the edge, never shortened with "…".
  LB->setTextElideMode(Qt::ElideNone);

  Button1 = new QPushButton(qs(texts::kButton1Caption), Panel1);
  Button2 = new QPushButton(qs(texts::kButton2Caption), this);
  Button3 = new QPushButton(qs(texts::kButton3Caption), this);
  Button4 = new QPushButton(qs(texts::kButton4Caption), this);
  B5 = new QPushButton(qs(texts::kB5Caption), this);
  Button6 = new QPushButton(qs(texts::kButton6Caption), this);

  placeControls();

  // Tab order: the update button, then the log's button (E1 and LB are not in it).
  setTabOrder(B1, Button1);
}

TMForm::~TMForm() = default;

QWidget* TMForm::widget(form::Id id) const {
  switch (id) {
    case form::Id::B1:
      return B1;
    case form::Id::Pr1:
      return Pr1;
    case form::Id::Label1:
      return Label1;
    case form::Id::L33:
      return L33;
    case form::Id::E1:
      return E1;
    case form::Id::L44:
      return L44;
    case form::Id::L3:
      return L3;
    case form::Id::L4:
      return L4;
    case form::Id::Panel1:
      return Panel1;
    case form::Id::LB:
      return LB;
    case form::Id::Button1:
      return Button1;
    case form::Id::Button2:
      return Button2;
    case form::Id::Button3:
      return Button3;
    case form::Id::Button4:
      return Button4;
    case form::Id::B5:
      return B5;
    case form::Id::Button6:
      return Button6;
  }
  return nullptr;
}

void TMForm::placeControls() {
  const form::Control& panel = form::control(form::Id::Panel1);
  for (const form::Control& row : form::kControls) {
    QWidget* control = widget(row.id);
    control->setObjectName(QString::fromLatin1(row.name));
    // The others keep the window's font, as their parent's.
    if (row.font != form::kFormFont) control->setFont(formFont(row.font));
    // The log panel's controls are placed within the panel.
    const QPoint origin = row.onPanel ? QPoint(row.left - panel.left, row.top - panel.top)
                                      : QPoint(row.left, row.top);
    if (row.width == 0) {
      // A label: as large as its text.
      control->move(origin);
      control->adjustSize();
    } else {
      control->setGeometry(QRect(origin, QSize(row.width, row.height)));
    }
    if (!row.visible) control->hide();
  }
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
