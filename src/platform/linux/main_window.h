// The main window, TMForm ("MForm"): the controls the operator sees, wired to
// the tool's handlers. It shows what the tool tells it and forwards clicks
// and closing; it holds none of the tool's logic.
#pragma once

#include <QWidget>
#include <string_view>

#include "platform/form.h"
#include "platform/view.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QFrame;

namespace hidflash {
class Tool;
}

namespace hidflash::lin {

class ProgressBar;

// A font for a height in the Windows convention: a negative height is the
// character height in pixels, a positive one the cell height (character
// height plus internal leading). Fonts that Linux lacks (Tahoma, MS Sans
// Serif) fall back to a sans font of similar width.
QFont windowsFont(const QString& family, int height, bool bold = false);
// A font of the form (platform/form.h).
QFont formFont(form::FontId font);

class TMForm final : public QWidget, public View {
 public:
  explicit TMForm(QWidget* parent = nullptr);
  TMForm(const TMForm&) = delete;
  TMForm& operator=(const TMForm&) = delete;
  ~TMForm() override;

  // Delivers the controls' events to `tool` from now on.
  void attach(Tool& tool);
  // Shows the window in the middle of the screen.
  void showCentered();

  // View.
  void setText(Control control, std::string_view text) override;
  void setB1Enabled(bool enabled) override;
  void setProgressMax(int maximum) override;
  void setProgressPosition(int position) override;
  void appendLog(std::string_view line) override;
  void clearLog() override;

  // The caption of the box that shows an error escaping a handler: the
  // executable's file name without folder and extension.
  static QString errorBoxCaption();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // Runs a click handler; an error that escapes it is shown in an error box
  // and the tool goes on.
  void run(void (Tool::*handler)());
  // The control `id` of the form.
  [[nodiscard]] QWidget* widget(form::Id id) const;
  // Names, places, sizes, fonts and visibility of the controls, from the form.
  void placeControls();

  Tool* tool_ = nullptr;

  QPushButton* B1;
  ProgressBar* Pr1;
  QLabel* Label1;
  QLabel* L33;
  QLineEdit* E1;
  QLabel* L44;
  QLabel* L3;
  QLabel* L4;
  QFrame* Panel1;
  QListWidget* LB;
  QPushButton* Button1;
  QPushButton* Button2;
  QPushButton* Button3;
  QPushButton* Button4;
  QPushButton* B5;
  QPushButton* Button6;
};

}  // namespace hidflash::lin
