// The main window's layout at 96 dpi, as the test programs expect it, and how
// it scales: every edge and font height times dpi / 96, rounded half away
// from zero (MulDiv), so the layout is the same at every DPI, only larger.
#pragma once

#include <windows.h>

#include "platform/windows/window_ids.h"

namespace hidflash::wintest {

inline constexpr int kClientWidth = 567;
inline constexpr int kClientHeight = 169;
inline constexpr int kLogItemHeight = 14;

struct ControlPlace {
  int id;
  RECT place;  // left, top, right, bottom in the client area at 96 dpi
};

// Controls of fixed size (labels size themselves to their text).
inline constexpr ControlPlace kPlaces[] = {
    {win::kIdB1, {5, 5, 376, 47}},           {win::kIdPr1, {5, 53, 375, 69}},
    {win::kIdE1, {5, 129, 250, 150}},        {win::kIdLB, {380, 0, 567, 144}},
    {win::kIdButton1, {380, 144, 567, 169}}, {win::kIdButton2, {19, 343, 154, 368}},
    {win::kIdButton3, {19, 316, 153, 341}},  {win::kIdButton4, {58, 240, 191, 265}},
    {win::kIdB5, {30, 271, 175, 296}},       {win::kIdButton6, {160, 316, 297, 368}},
};

struct LabelFont {
  int id;
  POINT origin;  // at 96 dpi
  const wchar_t* face;
  int height;  // GDI height at 96 dpi: negative the character, positive the cell
  bool bold;
};

inline constexpr LabelFont kLabels[] = {
    {win::kIdLabel1, {11, 70}, L"MS Sans Serif", -16, true},
    {win::kIdL33, {8, 107}, L"Tahoma", 16, false},
    {win::kIdL44, {280, 107}, L"Tahoma", 16, false},
    {win::kIdL3, {280, 129}, L"Tahoma", 20, false},
};

inline int scaled(int pixels, int dpi) { return MulDiv(pixels, dpi, 96); }

inline RECT scaled(const RECT& r, int dpi) {
  return RECT{scaled(r.left, dpi), scaled(r.top, dpi), scaled(r.right, dpi), scaled(r.bottom, dpi)};
}

// The size an auto-sized label must have for `text` in its font at `dpi`.
inline SIZE labelSize(const LabelFont& label, int dpi, const wchar_t* text, int length) {
  const HFONT font =
      CreateFontW(scaled(label.height, dpi), 0, 0, 0, label.bold ? FW_BOLD : FW_NORMAL, FALSE,
                  FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                  DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, label.face);
  const HDC dc = CreateCompatibleDC(nullptr);
  const HGDIOBJ old = SelectObject(dc, font);
  SIZE extent{0, 0};
  GetTextExtentPoint32W(dc, text, length, &extent);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(font);
  return SIZE{extent.cx, metrics.tmHeight};
}

// A control's rectangle in its parent's client area.
inline RECT placeIn(HWND parent, HWND child) {
  RECT rect{};
  GetWindowRect(child, &rect);
  MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

// Makes this process per-monitor DPI aware, so that it sees other windows in
// their real pixels (Windows 10 1703 and later; elsewhere nothing changes).
inline void perMonitorAware() {
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  const auto set = reinterpret_cast<SetContextFn>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  if (set != nullptr) set(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));
}

}  // namespace hidflash::wintest
