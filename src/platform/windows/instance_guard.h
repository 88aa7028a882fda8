// The single-instance guard: a named semaphore whose name is the executable's
// path, so a second start of the same file is refused while a first copy runs.
// Copies in other folders (or reached through a path spelled differently) get
// other names and run side by side.
#pragma once

#include <windows.h>

#include <string>

namespace hidflash::win {

class InstanceGuard {
 public:
  // The path buffer holds 256 characters. A longer path is cut to its first
  // 255 characters (GetModuleFileNameW truncates; nothing is written past the
  // buffer), and the cut path names the semaphore and captions the refusal.
  static constexpr DWORD kPathCapacity = 256;

  // Reads the path and takes the semaphore (waiting at most 50 ms).
  InstanceGuard();
  // Gives the semaphore back by the release count and closes it.
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // True when this copy holds the guard; false when another copy holds it or
  // the semaphore could not be created or opened.
  [[nodiscard]] bool acquired() const { return releaseCount_ == 1; }
  // The module path with forward slashes (the semaphore's name).
  [[nodiscard]] const std::wstring& path() const { return path_; }

  // The refusal: a box without owner, the path as caption, an error icon.
  void showRefusal() const;

  // Backslashes to forward slashes: a backslash in a kernel object name
  // would be read as a namespace separator.
  static std::wstring guardName(const wchar_t* path, DWORD length);

 private:
  std::wstring path_;
  HANDLE semaphore_ = nullptr;
  LONG releaseCount_ = 0;
};

}  // namespace hidflash::win
