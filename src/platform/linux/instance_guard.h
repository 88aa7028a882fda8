// The single-instance guard: one running copy per executable file and user.
//
// The guard is an exclusive flock() on a lock file named after a hash of the
// executable's full path. The kernel drops the lock when the process ends in
// any way, so a copy that crashed or was killed never blocks the next start
// (a POSIX named semaphore would stay taken). Hashing the path keeps the file
// name short whatever the path's length. The lock file lives in the user's
// runtime directory, so copies of different users never meet.
#pragma once

#include <optional>
#include <string>

namespace hidflash::linux_ui {

class InstanceGuard {
 public:
  InstanceGuard() = default;
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  InstanceGuard(InstanceGuard&& other) noexcept;
  InstanceGuard& operator=(InstanceGuard&& other) noexcept;
  // Releases the guard.
  ~InstanceGuard();

  // Takes the guard for `executablePath`. Returns an empty optional when
  // another copy holds it, or when no lock file can be made (treated like a
  // running copy: the tool must not run unguarded).
  static std::optional<InstanceGuard> acquire(const std::string& executablePath);

  [[nodiscard]] const std::string& lockFile() const { return lockFile_; }

 private:
  int fd_ = -1;
  std::string lockFile_;
};

// The full path of the running executable (/proc/self/exe), or "" if unknown.
std::string executablePath();

// The folder that holds the lock files: $XDG_RUNTIME_DIR when it is an
// absolute path, else /tmp/hidflash-<uid>, created with mode 0700 and
// accepted only when it is a directory owned by the user with no access for
// others. "" when neither is usable.
std::string lockDirectory();

// The lock file's name for an executable path: a hash of the exact bytes of
// the path, so copies in different folders get different guards.
std::string lockFileName(const std::string& executablePath);

}  // namespace hidflash::linux_ui
