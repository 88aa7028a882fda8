// The main window's scaling, in process: it is told that its monitor's DPI
// changed (WM_DPICHANGED, as Windows sends it when the window moves to another
// monitor or the scale is changed) and must then show the same layout at the
// new size, with every font scaled, at the place the system suggests; back at
// 96 dpi every control is where it started. Runs under Wine (or Windows) at
// 96 dpi; prints "N passed, M failed".
#include <windows.h>

#include <string>

#include "platform/view.h"
#include "platform/windows/main_window.h"
#include "platform/windows/wide.h"
#include "tests/windows/check.h"
#include "tests/windows/layout.h"

namespace {

using namespace hidflash;
using namespace hidflash::win;
using namespace hidflash::wintest;

std::string describe(const RECT& r) {
  std::string out = std::to_string(r.left);
  out += ',';
  out += std::to_string(r.top);
  out += '-';
  out += std::to_string(r.right);
  out += ',';
  out += std::to_string(r.bottom);
  return out;
}

int fontHeight(HWND hwnd) {
  const auto font = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
  LOGFONTW logFont{};
  if (font == nullptr || GetObjectW(font, sizeof(logFont), &logFont) == 0) return 0;
  return logFont.lfHeight;
}

void checkAt(TMForm& window, int dpi) {
  const HWND main = window.hwnd();
  const std::string at = numbered(" at ", dpi) + " dpi";
  RECT suggested{40 + dpi, 30 + dpi, 0, 0};
  suggested.right = suggested.left + scaled(600, dpi);
  suggested.bottom = suggested.top + scaled(200, dpi);
  SendMessageW(main, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));

  RECT client{};
  GetClientRect(main, &client);
  check(client.right == scaled(kClientWidth, dpi) && client.bottom == scaled(kClientHeight, dpi),
        "client area 567x169 scaled" + at, describe(client));
  RECT frame{};
  GetWindowRect(main, &frame);
  check(frame.left == suggested.left && frame.top == suggested.top,
        "window at the suggested place" + at, describe(frame));

  bool placesOk = true;
  std::string wrong;
  for (const auto& p : kPlaces) {
    const RECT r = placeIn(main, window.control(p.id));
    const RECT expected = scaled(p.place, dpi);
    if (EqualRect(&r, &expected) == FALSE) {
      placesOk = false;
      wrong += numbered(" control ", p.id) + " " + describe(r);
    }
  }
  check(placesOk, "every control at its place scaled" + at, wrong);

  for (const auto& l : kLabels) {
    const HWND label = window.control(l.id);
    const std::wstring text = L"Батарейка 4123";
    window.setText(l.id == kIdLabel1 ? Control::Label1
                   : l.id == kIdL33  ? Control::L33
                   : l.id == kIdL44  ? Control::L44
                                     : Control::L3,
                   narrow(text));
    const SIZE size = labelSize(l, dpi, text.c_str(), static_cast<int>(text.size()));
    const RECT r = placeIn(main, label);
    const RECT expected{scaled(l.origin.x, dpi), scaled(l.origin.y, dpi),
                        scaled(l.origin.x, dpi) + size.cx, scaled(l.origin.y, dpi) + size.cy};
    check(EqualRect(&r, &expected) != FALSE && fontHeight(label) == scaled(l.height, dpi),
          numbered("label ", l.id) + " in its font scaled, sized to its text" + at, describe(r));
  }

  const struct {
    int id;
    int height;
  } fonts[] = {{kIdB1, -13}, {kIdE1, -11}, {kIdLB, -12}, {kIdButton1, -11}, {kIdL4, -16}};
  for (const auto& f : fonts) {
    const HWND hwnd = window.control(f.id);
    check(fontHeight(hwnd) == scaled(f.height, dpi), numbered("font of control ", f.id) + at,
          numbered("height ", fontHeight(hwnd)));
  }
  const LRESULT item = SendMessageW(window.control(kIdLB), LB_GETITEMHEIGHT, 0, 0);
  check(item == scaled(kLogItemHeight, dpi), "log item height 14 scaled" + at,
        numbered("", static_cast<long long>(item)));
}

}  // namespace

int wmain() {
  perMonitorAware();
  TMForm window;
  window.show();
  // 150 %, 125 %, 200 %, 175 %, and back to 100 %: nothing drifts.
  for (int dpi : {144, 120, 192, 168, 96}) checkAt(window, dpi);
  return summary();
}
