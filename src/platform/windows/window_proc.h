// The one window procedure of the tool's window classes. Each class has an
// object behind its windows, passed as CreateWindowExW's last argument; the
// procedure keeps it with the window at WM_NCCREATE and hands it every
// message. The object's class declares `friend struct WindowProcedure;` and
// has two members:
//   void attachWindow(HWND hwnd);               // at WM_NCCREATE, before any
//                                               // message reaches handle()
//   LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
// Messages that come before WM_NCCREATE go to DefWindowProcW.
#pragma once

#include <windows.h>

namespace hidflash::win {

struct WindowProcedure {
  // A window class named `name` of this program whose windows use the
  // procedure for Owner; the caller adds what else the class needs.
  template <class Owner>
  static WNDCLASSEXW windowClass(const wchar_t* name) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &of<Owner>;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = name;
    return wc;
  }

  template <class Owner>
  static LRESULT CALLBACK of(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      auto* owner = static_cast<Owner*>(create->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
      owner->attachWindow(hwnd);
    }
    auto* owner = reinterpret_cast<Owner*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (owner == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
    return owner->handle(message, wParam, lParam);
  }
};

}  // namespace hidflash::win
