// The single-instance guard: a named semaphore whose name is the executable's
// path, so a second start of the same file is refused while a first copy runs.
// Copies in other folders (or reached through a path spelled differently) get
// other names and run side by side.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace hidflash::win {

class InstanceGuard {
 public:
  // The path buffer holds 256 characters. A longer path is cut to its first
  // 255 characters (GetModuleFileNameW truncates; nothing is written past the
  // buffer), and the cut path names the semaphore and captions the refusal.
  static constexpr DWORD kPathCapacity = 256;

  InstanceGuard(InstanceGuard&& other) noexcept;
  InstanceGuard& operator=(InstanceGuard&& other) noexcept;
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  // Gives the semaphore back by the release count and closes it.
  ~InstanceGuard();

  // Takes the semaphore named after `executablePath` (waiting at most
  // 50 ms). An empty optional when another copy holds it or the semaphore
  // could not be created or opened.
  static std::optional<InstanceGuard> acquire(const std::wstring& executablePath);

  // Backslashes to forward slashes: a backslash in a kernel object name
  // would be read as a namespace separator.
  static std::wstring guardName(const wchar_t* path, DWORD length);

 private:
  InstanceGuard() = default;
  void release();

  HANDLE semaphore_ = nullptr;
  LONG releaseCount_ = 0;
};

// The running executable's path (GetModuleFileNameW), cut to
// InstanceGuard::kPathCapacity - 1 characters.
std::wstring executablePath();

}  // namespace hidflash::win
