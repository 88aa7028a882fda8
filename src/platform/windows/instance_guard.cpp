#include "platform/windows/instance_guard.h"

#include "platform/windows/wide.h"
#include "texts/texts.h"

namespace hidflash::win {

std::wstring InstanceGuard::guardName(const wchar_t* path, DWORD length) {
  std::wstring name(path, length);
  for (wchar_t& c : name) {
    if (c == L'\\') c = L'/';
  }
  return name;
}

InstanceGuard::InstanceGuard() {
  wchar_t buffer[kPathCapacity] = {};
  DWORD length = GetModuleFileNameW(nullptr, buffer, kPathCapacity);
  // On a cut path the count is the buffer's size; keep the terminator's place.
  if (length >= kPathCapacity) length = kPathCapacity - 1;
  path_ = guardName(buffer, length);

  semaphore_ = CreateSemaphoreW(nullptr, 1, 1, path_.c_str());
  if (semaphore_ != nullptr && WaitForSingleObject(semaphore_, 50) == WAIT_OBJECT_0) {
    releaseCount_ = 1;
  }
}

InstanceGuard::~InstanceGuard() {
  if (semaphore_ == nullptr) return;
  if (releaseCount_ > 0) ReleaseSemaphore(semaphore_, releaseCount_, nullptr);
  CloseHandle(semaphore_);
}

void InstanceGuard::showRefusal() const {
  MessageBoxW(nullptr, widen(texts::kAlreadyRunning).c_str(), path_.c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace hidflash::win
