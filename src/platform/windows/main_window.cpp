#include "platform/windows/main_window.h"

#include <commctrl.h>

#include "app/texts.h"
#include "app/tool.h"
#include "platform/windows/error_box.h"
#include "platform/windows/wide.h"
#include "platform/windows/window_ids.h"

namespace hidflash::win {

namespace {

constexpr int kClientWidth = 567;
constexpr int kClientHeight = 169;
constexpr int kLogWidth = 187;
constexpr int kClearButtonHeight = 25;
constexpr int kLogItemHeight = 14;
constexpr int kProgressMaxAtStart = 127;

constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD kWindowExStyle = WS_EX_CONTROLPARENT;

// Font heights follow GDI: negative is the character height, positive the
// cell height, in pixels.
HFONT makeFont(const wchar_t* face, int height, bool bold) {
  return CreateFontW(height, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                     DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     DEFAULT_PITCH | FF_DONTCARE, face);
}

RECT place(int left, int top, int width, int height) {
  return RECT{left, top, left + width, top + height};
}

bool isLabel(int id) {
  return id == kIdLabel1 || id == kIdL33 || id == kIdL44 || id == kIdL3 || id == kIdL4;
}

int controlId(Control control) {
  switch (control) {
    case Control::B1:
      return kIdB1;
    case Control::Label1:
      return kIdLabel1;
    case Control::L33:
      return kIdL33;
    case Control::L44:
      return kIdL44;
    case Control::L3:
      return kIdL3;
    case Control::E1:
      return kIdE1;
    case Control::Form:
      break;
  }
  return 0;
}

}  // namespace

MainWindow::MainWindow() {
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &MainWindow::windowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kMainWindowClass;
  // The icon of the executable's resources (id 1), when it has one.
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), 0));
  RegisterClassExW(&wc);

  RECT frame{0, 0, kClientWidth, kClientHeight};
  AdjustWindowRectEx(&frame, kWindowStyle, FALSE, kWindowExStyle);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int left = work.left + (work.right - work.left - width) / 2;
  const int top = work.top + (work.bottom - work.top - height) / 2;

  hwnd_ =
      CreateWindowExW(kWindowExStyle, kMainWindowClass, widen(texts::kFormCaptionDesign).c_str(),
                      kWindowStyle, left, top, width, height, nullptr, nullptr, instance, this);
  createControls();
}

MainWindow::~MainWindow() {
  if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
  for (HFONT font : fonts_) DeleteObject(font);
}

void MainWindow::createControls() {
  const HFONT tahoma11 = makeFont(L"Tahoma", -11, false);
  const HFONT sansBold13 = makeFont(L"MS Sans Serif", -13, true);
  const HFONT sansBold16 = makeFont(L"MS Sans Serif", -16, true);
  const HFONT tahomaCell16 = makeFont(L"Tahoma", 16, false);
  const HFONT tahomaCell20 = makeFont(L"Tahoma", 20, false);
  const HFONT tahoma16 = makeFont(L"Tahoma", -16, false);
  const HFONT tahoma12 = makeFont(L"Tahoma", -12, false);
  fonts_ = {tahoma11, sansBold13, sansBold16, tahomaCell16, tahomaCell20, tahoma16, tahoma12};
  SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(tahoma11), FALSE);

  constexpr DWORD child = WS_CHILD | WS_VISIBLE;
  constexpr DWORD label = child | SS_LEFT | SS_NOPREFIX;
  constexpr DWORD button = child | WS_TABSTOP | BS_PUSHBUTTON;
  constexpr DWORD hiddenButton = WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON;

  addControl(kIdB1, WC_BUTTONW, L"", button | WS_DISABLED, 0, place(5, 5, 371, 42), sansBold13);
  const HWND progress =
      addControl(kIdPr1, PROGRESS_CLASSW, L"", child, 0, place(5, 53, 370, 16), tahoma11);
  setProgressMax(kProgressMaxAtStart);
  SendMessageW(progress, PBM_SETPOS, 0, 0);
  addControl(kIdLabel1, WC_STATICW, L"", label, 0, place(11, 70, 0, 0), sansBold16);
  addControl(kIdL33, WC_STATICW, L"", label, 0, place(8, 107, 0, 0), tahomaCell16);
  addControl(kIdE1, WC_EDITW, L"", child | ES_AUTOHSCROLL | ES_READONLY, WS_EX_CLIENTEDGE,
             place(5, 129, 245, 21), tahoma11);
  addControl(kIdL44, WC_STATICW, L"", label, 0, place(280, 107, 0, 0), tahomaCell16);
  addControl(kIdL3, WC_STATICW, L"", label, 0, place(280, 129, 0, 0), tahomaCell20);
  addControl(kIdL4, WC_STATICW, L"", label, 0, place(10, 274, 0, 0), tahoma16);
  for (int id : {kIdLabel1, kIdL33, kIdL44, kIdL3, kIdL4}) setLabel(id, "");

  // The log column: a borderless panel of the window's own colour, so the
  // list box and the clear button sit directly on the window.
  const int logLeft = kClientWidth - kLogWidth;
  const HWND list = addControl(
      kIdLB, WC_LISTBOXW, L"", child | WS_VSCROLL | LBS_NOINTEGRALHEIGHT, WS_EX_CLIENTEDGE,
      place(logLeft, 0, kLogWidth, kClientHeight - kClearButtonHeight), tahoma12);
  SendMessageW(list, LB_SETITEMHEIGHT, 0, kLogItemHeight);
  addControl(kIdButton1, WC_BUTTONW, widen(texts::kButton1Caption), button, 0,
             place(logLeft, kClientHeight - kClearButtonHeight, kLogWidth, kClearButtonHeight),
             tahoma11);

  addControl(kIdButton2, WC_BUTTONW, widen(texts::kButton2Caption), hiddenButton, 0,
             place(19, 343, 135, 25), tahoma11);
  addControl(kIdButton3, WC_BUTTONW, widen(texts::kButton3Caption), hiddenButton, 0,
             place(19, 316, 134, 25), tahoma11);
  addControl(kIdButton4, WC_BUTTONW, widen(texts::kButton4Caption), hiddenButton, 0,
             place(58, 240, 133, 25), tahoma11);
  addControl(kIdB5, WC_BUTTONW, widen(texts::kB5Caption), hiddenButton, 0, place(30, 271, 145, 25),
             tahoma11);
  addControl(kIdButton6, WC_BUTTONW, widen(texts::kButton6Caption), hiddenButton, 0,
             place(160, 316, 137, 52), tahoma11);
}

HWND MainWindow::addControl(int id, const wchar_t* cls, std::wstring_view text, DWORD style,
                            DWORD exStyle, RECT where, HFONT font) {
  const std::wstring caption(text);
  const HWND hwnd = CreateWindowExW(exStyle, cls, caption.c_str(), style, where.left, where.top,
                                    where.right - where.left, where.bottom - where.top, hwnd_,
                                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                    GetModuleHandleW(nullptr), nullptr);
  SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return hwnd;
}

void MainWindow::show() {
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  UpdateWindow(hwnd_);
}

void MainWindow::setLabel(int id, std::string_view text) {
  const HWND label = control(id);
  const std::wstring wide = widen(text);
  SetWindowTextW(label, wide.c_str());
  const HDC dc = GetDC(label);
  const auto font = reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0));
  const HGDIOBJ old = SelectObject(dc, font);
  SIZE extent{0, 0};
  GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &extent);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  ReleaseDC(label, dc);
  // The label is transparent: the window repaints what it covered before
  // and covers now.
  RECT before{};
  GetWindowRect(label, &before);
  MapWindowPoints(HWND_DESKTOP, hwnd_, reinterpret_cast<POINT*>(&before), 2);
  SetWindowPos(label, nullptr, 0, 0, extent.cx, metrics.tmHeight,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT after{};
  GetWindowRect(label, &after);
  MapWindowPoints(HWND_DESKTOP, hwnd_, reinterpret_cast<POINT*>(&after), 2);
  RECT both{};
  UnionRect(&both, &before, &after);
  InvalidateRect(hwnd_, &both, TRUE);
}

void MainWindow::setText(Control which, std::string_view text) {
  if (which == Control::Form) {
    SetWindowTextW(hwnd_, widen(text).c_str());
    return;
  }
  const int id = controlId(which);
  if (isLabel(id)) {
    setLabel(id, text);
  } else {
    SetWindowTextW(control(id), widen(text).c_str());
  }
}

void MainWindow::setB1Enabled(bool enabled) {
  EnableWindow(control(kIdB1), enabled ? TRUE : FALSE);
}

void MainWindow::setProgressMax(int maximum) {
  // Set on every block; a new range repaints the bar, the same one need not.
  if (maximum == progressMax_) return;
  progressMax_ = maximum;
  progressShown_ = -1;
  SendMessageW(control(kIdPr1), PBM_SETRANGE32, 0, maximum);
}

void MainWindow::setProgressPosition(int position) {
  // The bar repaints itself at once on every new position (the control calls
  // UpdateWindow), also when its filled part keeps its width in pixels, as it
  // does for about 18 of 19 blocks of an update. What it shows depends on
  // that width alone, so the position is passed on only when the width
  // changes, and always at either end.
  const HWND bar = control(kIdPr1);
  RECT client{};
  GetClientRect(bar, &client);
  const long long width = client.right - client.left;
  const auto filled = [&](int value) {
    return progressMax_ > 0 ? static_cast<long long>(value) * width / progressMax_ : 0;
  };
  if (position > 0 && position < progressMax_ && progressShown_ > 0 &&
      filled(position) == filled(progressShown_)) {
    return;
  }
  progressShown_ = position;
  SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void MainWindow::appendLog(std::string_view line) {
  SendMessageW(control(kIdLB), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(widen(line).c_str()));
}

void MainWindow::clearLog() { SendMessageW(control(kIdLB), LB_RESETCONTENT, 0, 0); }

std::vector<std::string> MainWindow::logLines() const {
  const HWND list = control(kIdLB);
  const auto count = SendMessageW(list, LB_GETCOUNT, 0, 0);
  std::vector<std::string> lines;
  for (LRESULT i = 0; i < count; ++i) {
    const auto length = SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0);
    if (length < 0) continue;
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(length));
    lines.push_back(narrow(text));
  }
  return lines;
}

void MainWindow::onCommand(int id) {
  if (tool_ == nullptr) return;
  Tool& tool = *tool_;
  // Errors that escape a handler (the service buttons' "no instrument")
  // end in the default error box; the tool goes on.
  guarded(hwnd_, [&tool, id] {
    switch (id) {
      case kIdB1:
        tool.B1Click();
        break;
      case kIdButton1:
        tool.Button1Click();
        break;
      case kIdButton2:
        tool.Button2Click();
        break;
      case kIdButton3:
        tool.Button3Click();
        break;
      case kIdButton4:
        tool.Button4Click();
        break;
      case kIdB5:
        tool.B5Click();
        break;
      case kIdButton6:
        tool.Button6Click();
        break;
      default:
        break;
    }
  });
}

LRESULT MainWindow::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED) onCommand(LOWORD(wParam));
      return 0;
    case WM_CTLCOLORSTATIC: {
      const auto dc = reinterpret_cast<HDC>(wParam);
      // The read-only edit keeps the white of an edit; labels take the
      // window's colour.
      if (reinterpret_cast<HWND>(lParam) == control(kIdE1)) {
        SetBkColor(dc, GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
      }
      SetBkMode(dc, TRANSPARENT);
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_CLOSE:
      if (tool_ != nullptr) {
        Tool& tool = *tool_;
        guarded(hwnd_, [&tool] { tool.FormClose(); });
      }
      DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, message, wParam, lParam);
}

LRESULT CALLBACK MainWindow::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    auto* self = static_cast<MainWindow*>(create->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
  return self->handle(message, wParam, lParam);
}

int runMessageLoop(HWND mainWindow, const std::function<bool(WPARAM key)>& keyHook) {
  MSG msg{};
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (keyHook && msg.message == WM_KEYDOWN &&
        (msg.hwnd == mainWindow || IsChild(mainWindow, msg.hwnd)) && keyHook(msg.wParam)) {
      continue;
    }
    if (IsWindow(mainWindow) && IsDialogMessageW(mainWindow, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

}  // namespace hidflash::win
