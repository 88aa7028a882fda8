#include "platform/windows/taskbar_progress.h"

#include <objbase.h>
#include <shobjidl.h>

namespace hidflash::win {

namespace {

// The window property that leads the subclass procedure to its object.
constexpr wchar_t kProperty[] = L"hidflash.taskbar";

class ShellTaskbarList final : public TaskbarList {
 public:
  ShellTaskbarList(ITaskbarList3* list, bool uninitialize)
      : list_(list), uninitialize_(uninitialize) {}
  ~ShellTaskbarList() override {
    list_->Release();
    if (uninitialize_) CoUninitialize();
  }
  ShellTaskbarList(const ShellTaskbarList&) = delete;
  ShellTaskbarList& operator=(const ShellTaskbarList&) = delete;

  void setProgressValue(HWND window, unsigned long long completed,
                        unsigned long long total) override {
    list_->SetProgressValue(window, completed, total);
  }
  void setProgressState(HWND window, Flag flag) override {
    list_->SetProgressState(window, static_cast<TBPFLAG>(flag));
  }

 private:
  ITaskbarList3* list_;
  bool uninitialize_;
};

}  // namespace

std::unique_ptr<TaskbarList> createShellTaskbarList() {
  // The UI thread is a single-threaded apartment; a thread already set up
  // otherwise keeps its apartment and the call still works through it.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const bool uninitialize = SUCCEEDED(init);
  ITaskbarList3* list = nullptr;
  if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                              reinterpret_cast<void**>(&list))) ||
      list == nullptr) {
    if (uninitialize) CoUninitialize();
    return nullptr;
  }
  if (FAILED(list->HrInit())) {
    list->Release();
    if (uninitialize) CoUninitialize();
    return nullptr;
  }
  return std::make_unique<ShellTaskbarList>(list, uninitialize);
}

UINT TaskbarButtonProgress::buttonCreatedMessage() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarButtonCreated");
  return message;
}

TaskbarButtonProgress::TaskbarButtonProgress(HWND window, Factory factory)
    : window_(window), factory_(std::move(factory)) {
  // An elevated tool would otherwise not get the message from the shell.
  ChangeWindowMessageFilterEx(window_, buttonCreatedMessage(), MSGFLT_ALLOW, nullptr);
  SetPropW(window_, kProperty, this);
  windowProc_ = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
      window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TaskbarButtonProgress::subclassProc)));
}

TaskbarButtonProgress::~TaskbarButtonProgress() {
  if (!IsWindow(window_)) return;
  // Only a subclass still on top is taken off; the window may have been
  // subclassed again after it.
  if (GetWindowLongPtrW(window_, GWLP_WNDPROC) ==
      reinterpret_cast<LONG_PTR>(&TaskbarButtonProgress::subclassProc)) {
    SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(windowProc_));
  }
  RemovePropW(window_, kProperty);
}

LRESULT CALLBACK TaskbarButtonProgress::subclassProc(HWND hwnd, UINT message, WPARAM wParam,
                                                     LPARAM lParam) {
  auto* self = static_cast<TaskbarButtonProgress*>(GetPropW(hwnd, kProperty));
  if (self == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
  const WNDPROC next = self->windowProc_;
  if (message == buttonCreatedMessage()) self->onButtonCreated();
  if (message == WM_NCDESTROY) RemovePropW(hwnd, kProperty);
  return CallWindowProcW(next, hwnd, message, wParam, lParam);
}

void TaskbarButtonProgress::onButtonCreated() {
  // A new button (Explorer restarted) knows nothing of the progress.
  list_ = factory_();
  applied_ = TaskbarList::kNoProgress;
  apply();
}

void TaskbarButtonProgress::show(State state, int position, int maximum) {
  state_ = state;
  position_ = position;
  maximum_ = maximum;
  apply();
}

void TaskbarButtonProgress::apply() {
  if (!list_) return;
  TaskbarList::Flag flag = TaskbarList::kNoProgress;
  if (state_ == State::Normal) flag = TaskbarList::kNormal;
  if (state_ == State::Error) flag = TaskbarList::kError;
  // The state only when it changes, and before the value: a value given to a
  // button without progress would switch it to the normal state.
  if (flag != applied_) {
    list_->setProgressState(window_, flag);
    applied_ = flag;
  }
  if (flag != TaskbarList::kNoProgress) {
    list_->setProgressValue(window_, static_cast<unsigned long long>(position_),
                            static_cast<unsigned long long>(maximum_));
  }
}

}  // namespace hidflash::win
