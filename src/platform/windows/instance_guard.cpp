/*
 * Keeps a second copy out by holding the single count of a named semaphore for the guard's
 * lifetime. acquire takes the count, moves pass handle and count on together, and release, run by
 * the destructor, gives back only what was taken.
 */
#include "platform/windows/instance_guard.h"

#include <utility>

namespace hidflash::win {

std::wstring InstanceGuard::guardName(const wchar_t* path, DWORD length) {
  std::wstring name(path, length);
  for (wchar_t& c : name) {
    if (c == L'\\') c = L'/';
  }
  return name;
}

std::wstring executablePath() {
  wchar_t buffer[InstanceGuard::kPathCapacity] = {};
  DWORD length = GetModuleFileNameW(nullptr, buffer, InstanceGuard::kPathCapacity);
  // On a cut path the count is the buffer's size; keep the terminator's place.
  if (length >= InstanceGuard::kPathCapacity) length = InstanceGuard::kPathCapacity - 1;
  return std::wstring(buffer, length);
}

std::optional<InstanceGuard> InstanceGuard::acquire(const std::wstring& executablePath) {
  const std::wstring name =
      guardName(executablePath.c_str(), static_cast<DWORD>(executablePath.size()));
  InstanceGuard guard;
  // The initial count of 1 applies only when this call creates the semaphore; a later copy opens
  // the existing one with its current count.
  guard.semaphore_ = CreateSemaphoreW(nullptr, 1, 1, name.c_str());
  if (guard.semaphore_ == nullptr || WaitForSingleObject(guard.semaphore_, 50) != WAIT_OBJECT_0) {
    // releaseCount_ is still 0 here, so the destructor closes the handle without returning a count
    // this copy never took.
    return std::nullopt;
  }
  guard.releaseCount_ = 1;
  return std::optional<InstanceGuard>(std::move(guard));
}

InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : semaphore_(std::exchange(other.semaphore_, nullptr)),
      releaseCount_(std::exchange(other.releaseCount_, 0)) {}

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& other) noexcept {
  if (this != &other) {
    // What this guard held goes first, or its handle and count would be lost when overwritten.
    release();
    semaphore_ = std::exchange(other.semaphore_, nullptr);
    releaseCount_ = std::exchange(other.releaseCount_, 0);
  }
  return *this;
}

InstanceGuard::~InstanceGuard() { release(); }

void InstanceGuard::release() {
  if (semaphore_ == nullptr) return;
  if (releaseCount_ > 0) ReleaseSemaphore(semaphore_, releaseCount_, nullptr);
  CloseHandle(semaphore_);
  semaphore_ = nullptr;
  releaseCount_ = 0;
}

}  // namespace hidflash::win
