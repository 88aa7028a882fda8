#include "platform/windows/main_window.h"

#include <commctrl.h>

#include <algorithm>

#include "app/tool.h"
#include "platform/form.h"
#include "platform/windows/error_box.h"
#include "platform/windows/system_library.h"
#include "platform/windows/transfer_wait.h"
#include "platform/windows/wide.h"
#include "platform/windows/win_services.h"
#include "platform/windows/window_ids.h"
#include "platform/windows/window_proc.h"
#include "texts/texts.h"

namespace hidflash::win {

namespace {

constexpr int kProgressMaxAtStart = 127;

constexpr int kBaseDpi = 96;

constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD kWindowExStyle = WS_EX_CONTROLPARENT;

// The form's fonts are GDI's own: the heights are GDI heights already.
HFONT makeFont(const form::Font& spec, int dpi) {
  return CreateFontW(MulDiv(spec.height, dpi, kBaseDpi), 0, 0, 0, spec.bold ? FW_BOLD : FW_NORMAL,
                     FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                     DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, widen(spec.face).c_str());
}

// A place in pixels at 96 dpi.
RECT place(int left, int top, int width, int height) {
  return RECT{left, top, left + width, top + height};
}

// The DPI of the monitor the window is on (Windows 10 1607 and later), else
// the system's.
int windowDpi(HWND hwnd) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto getDpiForWindow =
      procedure<GetDpiForWindowFn>(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow");
  if (getDpiForWindow != nullptr) {
    if (const UINT dpi = getDpiForWindow(hwnd); dpi != 0) return static_cast<int>(dpi);
  }
  const HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : kBaseDpi;
}

// The window size whose client area is `client` at `dpi`.
SIZE frameSize(SIZE client, int dpi) {
  using AdjustForDpiFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  static const auto adjustForDpi =
      procedure<AdjustForDpiFn>(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi");
  RECT frame{0, 0, client.cx, client.cy};
  if (adjustForDpi == nullptr ||
      !adjustForDpi(&frame, kWindowStyle, FALSE, kWindowExStyle, static_cast<UINT>(dpi))) {
    AdjustWindowRectEx(&frame, kWindowStyle, FALSE, kWindowExStyle);
  }
  return SIZE{frame.right - frame.left, frame.bottom - frame.top};
}

// What a control of the form is in Win32: its identifier, class, style (shown
// or not comes from the form) and caption. The log panel has no window of its
// own (identifier 0): it has neither border nor caption and the window's own
// colour, so the list box and the clear button sit directly on the window.
struct Win32Control {
  int id;
  const wchar_t* cls;
  DWORD style;
  DWORD exStyle;
  std::string_view caption;
};

Win32Control win32Control(form::Id control) {
  constexpr DWORD label = WS_CHILD | SS_LEFT | SS_NOPREFIX;
  constexpr DWORD button = WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON;
  switch (control) {
    case form::Id::B1:
      return {kIdB1, WC_BUTTONW, button | WS_DISABLED, 0, ""};
    case form::Id::Pr1:
      return {kIdPr1, PROGRESS_CLASSW, WS_CHILD, 0, ""};
    case form::Id::Label1:
      return {kIdLabel1, WC_STATICW, label, 0, ""};
    case form::Id::L33:
      return {kIdL33, WC_STATICW, label, 0, ""};
    case form::Id::E1:
      return {kIdE1, WC_EDITW, WS_CHILD | ES_AUTOHSCROLL | ES_READONLY, WS_EX_CLIENTEDGE, ""};
    case form::Id::L44:
      return {kIdL44, WC_STATICW, label, 0, ""};
    case form::Id::L3:
      return {kIdL3, WC_STATICW, label, 0, ""};
    case form::Id::L4:
      return {kIdL4, WC_STATICW, label, 0, ""};
    case form::Id::Panel1:
      break;
    case form::Id::LB:
      return {kIdLB, WC_LISTBOXW, WS_CHILD | WS_VSCROLL | LBS_NOINTEGRALHEIGHT, WS_EX_CLIENTEDGE,
              ""};
    case form::Id::Button1:
      return {kIdButton1, WC_BUTTONW, button, 0, texts::kButton1Caption};
    case form::Id::Button2:
      return {kIdButton2, WC_BUTTONW, button, 0, texts::kButton2Caption};
    case form::Id::Button3:
      return {kIdButton3, WC_BUTTONW, button, 0, texts::kButton3Caption};
    case form::Id::Button4:
      return {kIdButton4, WC_BUTTONW, button, 0, texts::kButton4Caption};
    case form::Id::B5:
      return {kIdB5, WC_BUTTONW, button, 0, texts::kB5Caption};
    case form::Id::Button6:
      return {kIdButton6, WC_BUTTONW, button, 0, texts::kButton6Caption};
  }
  return {0, nullptr, 0, 0, ""};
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

TMForm::TMForm() {
  // The progress bar's class. The common controls are loaded, not imported:
  // the manifest's version 6 from the side-by-side store, else the system
  // folder's.
  using InitFn = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
  const auto init = procedure<InitFn>(loadSystemLibrary(L"comctl32.dll"), "InitCommonControlsEx");
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS};
  if (init != nullptr) init(&controls);

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &WindowProcedure::of<TMForm>;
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

  // Placed once the monitor, and so the DPI, is known: in the middle of the
  // work area.
  const SIZE base = frameSize(SIZE{form::kClientWidth, form::kClientHeight}, kBaseDpi);
  hwnd_ =
      CreateWindowExW(kWindowExStyle, kMainWindowClass, widen(texts::kFormCaptionDesign).c_str(),
                      kWindowStyle, 0, 0, base.cx, base.cy, nullptr, nullptr, instance, this);
  dpi_ = windowDpi(hwnd_);
  makeFonts();
  createControls();
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const SIZE frame = frameSize(SIZE{scale(form::kClientWidth), scale(form::kClientHeight)}, dpi_);
  fitFrame(work.left + (work.right - work.left - frame.cx) / 2,
           work.top + (work.bottom - work.top - frame.cy) / 2);
}

TMForm::~TMForm() {
  if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
  for (HFONT font : fonts_) DeleteObject(font);
}

int TMForm::scale(int pixels) const { return MulDiv(pixels, dpi_, kBaseDpi); }

// Edges are scaled, not sizes, so that controls that meet at 96 dpi meet at
// every DPI and the log column stays flush with the client area's edges.
RECT TMForm::scale(const RECT& place) const {
  return RECT{scale(place.left), scale(place.top), scale(place.right), scale(place.bottom)};
}

void TMForm::makeFonts() {
  std::vector<HFONT> old = std::move(fonts_);
  fonts_.clear();
  for (const form::Font& spec : form::kFonts) fonts_.push_back(makeFont(spec, dpi_));
  SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_[form::kFormFont]), FALSE);
  for (const Placed& p : placed_) {
    SendMessageW(control(p.id), WM_SETFONT, reinterpret_cast<WPARAM>(fonts_[p.font]), FALSE);
  }
  for (HFONT font : old) DeleteObject(font);
}

void TMForm::fitFrame(int left, int top) {
  const SIZE client{scale(form::kClientWidth), scale(form::kClientHeight)};
  SIZE frame = frameSize(client, dpi_);
  SetWindowPos(hwnd_, nullptr, left, top, frame.cx, frame.cy, SWP_NOZORDER | SWP_NOACTIVATE);
  // Where the frame is drawn at another size than the system's metrics for
  // this DPI say, the client area still comes out exact.
  RECT got{};
  GetClientRect(hwnd_, &got);
  if (got.right != client.cx || got.bottom != client.cy) {
    frame.cx += client.cx - got.right;
    frame.cy += client.cy - got.bottom;
    SetWindowPos(hwnd_, nullptr, 0, 0, frame.cx, frame.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

// Every place and font is the 96-dpi one times dpi / 96, so the layout is the
// same at every DPI, only larger.
void TMForm::placeControls() {
  for (const Placed& p : placed_) {
    const HWND hwnd = control(p.id);
    const RECT r = scale(p.base);
    SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    if (isLabel(p.id)) fitLabel(hwnd);
  }
  // A new font resets the item height.
  SendMessageW(control(kIdLB), LB_SETITEMHEIGHT, 0, scale(form::kLogItemHeight));
}

void TMForm::changeDpi(int dpi, const RECT& suggested) {
  if (dpi <= 0) return;
  dpi_ = dpi;
  makeFonts();
  placeControls();
  fitFrame(suggested.left, suggested.top);
  InvalidateRect(hwnd_, nullptr, TRUE);
}

void TMForm::createControls() {
  // The form's rows, in its order (which is also the tab order).
  for (const form::Control& row : form::kControls) {
    const Win32Control win = win32Control(row.id);
    if (win.id == 0) continue;
    addControl(win.id, win.cls, widen(win.caption), win.style | (row.visible ? WS_VISIBLE : 0),
               win.exStyle, place(row.left, row.top, row.width, row.height), row.font);
  }
  progress_ = control(kIdPr1);
  setProgressMax(kProgressMaxAtStart);
  SendMessageW(progress_, PBM_SETPOS, 0, 0);
  for (int id : {kIdLabel1, kIdL33, kIdL44, kIdL3, kIdL4}) setLabel(id, "");
  SendMessageW(control(kIdLB), LB_SETITEMHEIGHT, 0, scale(form::kLogItemHeight));
}

HWND TMForm::addControl(int id, const wchar_t* cls, std::wstring_view text, DWORD style,
                        DWORD exStyle, RECT where, std::size_t font) {
  const std::wstring caption(text);
  const RECT r = scale(where);
  const HWND hwnd = CreateWindowExW(
      exStyle, cls, caption.c_str(), style, r.left, r.top, r.right - r.left, r.bottom - r.top,
      hwnd_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_[font]), FALSE);
  placed_.push_back(Placed{id, where, font});
  return hwnd;
}

void TMForm::show() {
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  UpdateWindow(hwnd_);
}

void TMForm::setLabel(int id, std::string_view text) {
  const HWND label = control(id);
  SetWindowTextW(label, widen(text).c_str());
  fitLabel(label);
}

void TMForm::fitLabel(HWND label) {
  std::wstring wide(static_cast<std::size_t>(GetWindowTextLengthW(label)) + 1, L'\0');
  wide.resize(
      static_cast<std::size_t>(GetWindowTextW(label, wide.data(), static_cast<int>(wide.size()))));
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

void TMForm::setText(Control which, std::string_view text) {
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

void TMForm::setB1Enabled(bool enabled) { EnableWindow(control(kIdB1), enabled ? TRUE : FALSE); }

void TMForm::setProgressMax(int maximum) {
  // Set on every block; a new range repaints the bar, the same one need not.
  if (maximum == progressMax_) return;
  progressMax_ = maximum;
  progressShown_ = -1;
  SendMessageW(progress_, PBM_SETRANGE32, 0, maximum);
}

void TMForm::measureProgressBar() {
  RECT client{};
  GetClientRect(progress_, &client);
  if (client.right == progressClient_.cx && client.bottom == progressClient_.cy) return;
  progressClient_ = SIZE{client.right, client.bottom};
  // The classic control fills the inside of the frame it draws, a pixel on
  // each side, in chunks two thirds of that inside's height wide with a gap
  // of two pixels, the last one cut at the bar's end (unless the bar is
  // smooth); a themed one (its common controls load the theme library) the
  // content rectangle of the theme's bar, where the end is taken to the
  // pixel.
  progressBar_ = ProgressBarShape{client.right - 2, 0};
  if ((GetWindowLongW(progress_, GWL_STYLE) & PBS_SMOOTH) == 0) {
    progressBar_.chunk = MulDiv(client.bottom - 2, 2, 3) + 2;
  }
  if (const HMODULE uxtheme = GetModuleHandleW(L"uxtheme.dll")) {
    using GetThemeFn = HANDLE(WINAPI*)(HWND);
    using ContentRectFn = HRESULT(WINAPI*)(HANDLE, HDC, int, int, const RECT*, RECT*);
    const auto getTheme = procedure<GetThemeFn>(uxtheme, "GetWindowTheme");
    const auto contentRect = procedure<ContentRectFn>(uxtheme, "GetThemeBackgroundContentRect");
    const HANDLE theme = getTheme != nullptr ? getTheme(progress_) : nullptr;
    if (theme != nullptr) {
      progressBar_.chunk = 0;
      RECT content{};
      constexpr int kBarPart = 1;  // PP_BAR
      if (contentRect != nullptr &&
          SUCCEEDED(contentRect(theme, nullptr, kBarPart, 0, &client, &content))) {
        progressBar_.width = content.right - content.left;
      }
    }
  }
}

void TMForm::setProgressPosition(int position) {
  // The bar repaints itself at once on every new position (the control calls
  // UpdateWindow), also when what it paints does not change, as for about 18
  // of 19 blocks of an update (or some 200 of 210 in the classic chunks).
  // What it shows depends on where the filled part ends alone (the control
  // rounds it to the nearest pixel of its bar, then up to whole chunks), so
  // the position is passed on only when that end moves, at either end of the
  // range, on the first step from the start, after a new range and after a
  // change of the bar's size.
  measureProgressBar();
  const ProgressBarShape bar = progressBar_;
  const auto end = [&](int value) {
    if (progressMax_ <= 0) return 0;
    const int pixel = MulDiv(value, bar.width, progressMax_);
    if (bar.chunk <= 0) return pixel;
    return std::min((pixel + bar.chunk - 1) / bar.chunk * bar.chunk, bar.width);
  };
  if (position > 0 && position < progressMax_ && progressShown_ > 0 && bar == progressShownFor_ &&
      end(position) == end(progressShown_)) {
    return;
  }
  progressShown_ = position;
  progressShownFor_ = bar;
  SendMessageW(progress_, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void TMForm::appendLog(std::string_view line) {
  SendMessageW(control(kIdLB), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(widen(line).c_str()));
}

void TMForm::clearLog() { SendMessageW(control(kIdLB), LB_RESETCONTENT, 0, 0); }

std::vector<std::string> TMForm::logLines() const {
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

void TMForm::onCommand(int id) {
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

LRESULT TMForm::handle(UINT message, WPARAM wParam, LPARAM lParam) {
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
    case WM_DPICHANGED:
      // Moved to a monitor of another DPI, or its scale changed: the same
      // layout at the new size, where the system suggests.
      changeDpi(HIWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
      return 0;
    case WM_CLOSE:
      closeHandled();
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

int runMessageLoop(HWND mainWindow, WinServices& services,
                   const std::function<bool(WPARAM key)>& keyHook) {
  MSG msg{};
  while (services.getMessage(msg)) {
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
