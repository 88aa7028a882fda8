// The longest stretch the Windows window goes unpainted while a feature
// transfer hangs (the Win32 counterpart of unpainted.cpp; run under Wine).
//
//   hidflash-bench-unpainted.exe [TRANSFER_MS] [TRANSFERS]   (default 1000 ms, 3)
//
// One window, invalidated every 20 ms from another thread (as the system
// does when another window moves over it), while the UI thread makes
// TRANSFERS transfers that each take TRANSFER_MS: on the UI thread itself,
// as every transfer ran before the transfer wait, then through the transfer
// wait (runTransfer). Prints the longest gap between two paints for each.
// clang-format off
#include <windows.h>
// clang-format on

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/windows/transfer_wait.h"

namespace {

std::atomic<bool> stopAsking{false};
ULONGLONG lastPaint = 0;
ULONGLONG longest = 0;

LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT ps;
    BeginPaint(hwnd, &ps);
    EndPaint(hwnd, &ps);
    const ULONGLONG now = GetTickCount64();
    if (lastPaint != 0 && now - lastPaint > longest) longest = now - lastPaint;
    lastPaint = now;
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

void pump(DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  while (GetTickCount64() < end) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const DWORD transferMs = argc > 1 ? static_cast<DWORD>(_wtoi(argv[1])) : 1000;
  const int transfers = argc > 2 ? _wtoi(argv[2]) : 3;
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"hidflash.bench.unpainted";
  RegisterClassW(&wc);
  const HWND window = CreateWindowExW(0, wc.lpszClassName, L"unpainted", WS_OVERLAPPEDWINDOW, 0, 0,
                                      300, 200, nullptr, nullptr, wc.hInstance, nullptr);
  ShowWindow(window, SW_SHOWNOACTIVATE);
  const HANDLE asker = CreateThread(
      nullptr, 0,
      [](void* w) WINAPI -> DWORD {
        while (!stopAsking) {
          InvalidateRect(static_cast<HWND>(w), nullptr, FALSE);
          Sleep(20);
        }
        return 0;
      },
      window, 0, nullptr);
  const auto hang = [transferMs] {
    Sleep(transferMs);
    return true;
  };
  for (const bool wait : {false, true}) {
    pump(200);
    longest = 0;
    lastPaint = GetTickCount64();
    for (int i = 0; i < transfers; ++i) {
      if (wait) {
        hidflash::win::runTransfer(hang);
      } else {
        hang();
      }
    }
    pump(50);
    std::printf("%s: %d transfers of %lu ms, longest unpainted %llu ms\n",
                wait ? "transfer wait" : "on the UI thread", transfers, transferMs, longest);
  }
  stopAsking = true;
  WaitForSingleObject(asker, 5000);
  DestroyWindow(window);
  return 0;
}
