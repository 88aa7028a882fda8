// The main window in plain Win32: the controls at their fixed places, and the
// wiring of window events to the tool's handlers. It shows what the tool tells
// it (View) and holds no logic of the tool.
//
// Layout, in pixels of the client area at 96 dpi (567 x 169). Every edge and
// font is scaled by the monitor's DPI / 96 as a whole, so the layout is the
// same at every DPI, only larger; it never follows the system font size:
//   B1 update button, Pr1 progress bar, Label1 status line, L33/E1 unique ID,
//   L44/L3 battery, L4 below the client area; on the right edge the 187-pixel
//   log column (the list box LB above the Button1 "clear" button). The five
//   service buttons exist but are never shown.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/view.h"

namespace hidflash {
class Tool;
}

namespace hidflash::win {

class WinServices;

class TMForm : public View {
 public:
  // Creates the window and its controls, not yet shown.
  TMForm();
  ~TMForm() override;
  TMForm(const TMForm&) = delete;
  TMForm& operator=(const TMForm&) = delete;

  // The tool whose handlers get the window's events (clicks, closing).
  void attach(Tool* tool) { tool_ = tool; }
  void show();
  [[nodiscard]] HWND hwnd() const { return hwnd_; }
  [[nodiscard]] HWND control(int id) const { return GetDlgItem(hwnd_, id); }

  // The operator log as the list box holds it, in UTF-8.
  [[nodiscard]] std::vector<std::string> logLines() const;

  // View.
  void setText(Control control, std::string_view text) override;
  void setB1Enabled(bool enabled) override;
  void setProgressMax(int maximum) override;
  void setProgressPosition(int position) override;
  void appendLog(std::string_view line) override;
  void clearLog() override;

 private:
  friend struct WindowProcedure;
  void attachWindow(HWND hwnd) { hwnd_ = hwnd; }
  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
  void createControls();
  // `place` is in pixels at 96 dpi; `font` indexes fonts_.
  HWND addControl(int id, const wchar_t* cls, std::wstring_view text, DWORD style, DWORD exStyle,
                  RECT place, std::size_t font);
  void onCommand(int id);
  // Sets a label's text and sizes it to the text, as an auto-sized label.
  void setLabel(int id, std::string_view text);
  void fitLabel(HWND label);

  // Scaling from 96 dpi to the window's DPI.
  [[nodiscard]] int scale(int pixels) const;
  [[nodiscard]] RECT scale(const RECT& place) const;
  // (Re)creates the fonts at the window's DPI and gives them to the controls.
  void makeFonts();
  void placeControls();
  // Sizes the window so that its client area is the scaled 567 x 169.
  void fitFrame(int left, int top);
  void changeDpi(int dpi, const RECT& suggested);

  // A control's place at 96 dpi and its font.
  struct Placed {
    int id;
    RECT base;
    std::size_t font;
  };

  HWND hwnd_ = nullptr;
  // The progress bar, set on every block: kept, as looking a control up asks
  // the window system (under Wine, its server) for the window's children.
  HWND progress_ = nullptr;
  Tool* tool_ = nullptr;
  int dpi_ = 96;
  std::vector<Placed> placed_;
  std::vector<HFONT> fonts_;
  int progressMax_ = 0;
  // Where the bar's filled part can end: its width in pixels and the
  // width of its chunks (0: it ends at any pixel).
  struct ProgressBarShape {
    int width = 0;
    int chunk = 0;
    bool operator==(const ProgressBarShape&) const = default;
  };
  // Works out the bar's shape again when its client area has a new size.
  void measureProgressBar();
  // The position last passed to the bar (-1: none since the range changed),
  // and the bar's shape it was passed for.
  int progressShown_ = -1;
  ProgressBarShape progressShownFor_{-1, -1};
  ProgressBarShape progressBar_;
  SIZE progressClient_{-1, -1};
};

// Runs the message loop until the main window is destroyed; returns the exit
// code that ended it. The messages come from `services`, which runs its fine
// timers' ticks from the same wait. Tab and arrow keys move between the
// window's controls. `keyHook`, when set, sees every key press in the main
// window first and returns true for the keys it took.
int runMessageLoop(HWND mainWindow, WinServices& services,
                   const std::function<bool(WPARAM key)>& keyHook = {});

}  // namespace hidflash::win
