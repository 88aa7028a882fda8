// The main window's form, written once for every window: the client area,
// each control's place, size, font and whether it is shown, in pixels at
// 96 dpi. The Qt and the Win32 windows walk these rows to build the same
// form; what a control is on each toolkit (its class, style and behaviour)
// stays with that window.
#pragma once

#include <cstddef>
#include <iterator>

namespace hidflash::form {

inline constexpr int kClientWidth = 567;
inline constexpr int kClientHeight = 169;
// The log's rows are this high, whatever its font.
inline constexpr int kLogItemHeight = 14;

// A font as the form gives it. The height follows GDI: negative is the
// character height, positive the cell height (the largest character whose
// line fits in it), in pixels at 96 dpi.
struct Font {
  const char* face;
  int height;
  bool bold;
};

enum FontId : std::size_t {
  kTahoma11,  // the window's own font
  kSansBold13,
  kSansBold16,
  kTahomaCell16,
  kTahomaCell20,
  kTahoma16,
  kTahoma12,
};
inline constexpr Font kFonts[] = {
    {"Tahoma", -11, false}, {"MS Sans Serif", -13, true}, {"MS Sans Serif", -16, true},
    {"Tahoma", 16, false},  {"Tahoma", 20, false},        {"Tahoma", -16, false},
    {"Tahoma", -12, false},
};
inline constexpr FontId kFormFont = kTahoma11;

// The controls, in the order the form creates them.
enum class Id {
  B1,
  Pr1,
  Label1,
  L33,
  E1,
  L44,
  L3,
  L4,
  Panel1,
  LB,
  Button1,
  Button2,
  Button3,
  Button4,
  B5,
  Button6,
};

struct Control {
  Id id;
  const char* name;
  // In the window's client area, also for the controls on the log panel. A
  // label has no size of its own (0 × 0): it takes the size of its text.
  int left;
  int top;
  int width;
  int height;
  FontId font;
  bool visible;
  // Lies on the log panel (Panel1), the column on the window's right edge.
  bool onPanel;
};

// L4 lies below the client area, so it is never seen though it is shown; the
// service buttons are part of the form but never shown.
inline constexpr int kLogLeft = kClientWidth - 187;
inline constexpr Control kControls[] = {
    {Id::B1, "B1", 5, 5, 371, 42, kSansBold13, true, false},
    {Id::Pr1, "Pr1", 5, 53, 370, 16, kTahoma11, true, false},
    {Id::Label1, "Label1", 11, 70, 0, 0, kSansBold16, true, false},
    {Id::L33, "L33", 8, 107, 0, 0, kTahomaCell16, true, false},
    {Id::E1, "E1", 5, 129, 245, 21, kTahoma11, true, false},
    {Id::L44, "L44", 280, 107, 0, 0, kTahomaCell16, true, false},
    {Id::L3, "L3", 280, 129, 0, 0, kTahomaCell20, true, false},
    {Id::L4, "L4", 10, 274, 0, 0, kTahoma16, true, false},
    {Id::Panel1, "Panel1", kLogLeft, 0, 187, kClientHeight, kTahoma11, true, false},
    {Id::LB, "LB", kLogLeft, 0, 187, kClientHeight - 25, kTahoma12, true, true},
    {Id::Button1, "Button1", kLogLeft, kClientHeight - 25, 187, 25, kTahoma11, true, true},
    {Id::Button2, "Button2", 19, 343, 135, 25, kTahoma11, false, false},
    {Id::Button3, "Button3", 19, 316, 134, 25, kTahoma11, false, false},
    {Id::Button4, "Button4", 58, 240, 133, 25, kTahoma11, false, false},
    {Id::B5, "B5", 30, 271, 145, 25, kTahoma11, false, false},
    {Id::Button6, "Button6", 160, 316, 137, 52, kTahoma11, false, false},
};

constexpr bool rowsInIdOrder() {
  for (std::size_t i = 0; i < std::size(kControls); ++i) {
    if (static_cast<std::size_t>(kControls[i].id) != i) return false;
  }
  return std::size(kControls) == static_cast<std::size_t>(Id::Button6) + 1;
}
static_assert(rowsInIdOrder(), "one row a control, in the order of Id");

// The row of control `id`.
constexpr const Control& control(Id id) { return kControls[static_cast<std::size_t>(id)]; }

}  // namespace hidflash::form
