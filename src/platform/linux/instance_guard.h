// The single-instance guard: one running copy per executable file and user.
//
// The guard is an exclusive flock() on a lock file named after a hash of the
// executable's full path. The kernel drops the lock when the process ends in
// any way, so a copy that crashed or was killed never blocks the next start
// (a POSIX named semaphore would stay taken). Hashing the path keeps the file
// name short whatever the path's length.
//
// Where the lock lives depends only on the user and the executable, never on
// the environment: the user's runtime folder, /run/user/<uid>, when it is a
// real folder owned by the user with mode 0700; else <home>/.cache/hidflash,
// the home taken from the password database. Nobody else can create names in
// either, so no other user can block the tool or make it refuse to start.
//
// Beside the lock file the holder listens on a local socket of the same name
// ending in ".sock". A copy that is refused connects to it: that asks the
// running copy to bring its window to the front, so the operator finds it.
// Only the user (and root) can reach the socket, the folder being private.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace hidflash::lin {

// The folders the lock may live in, for one user.
struct LockPlace {
  uid_t uid = 0;
  std::string runtimeDir;  // the user's runtime folder
  std::string home;        // the user's home folder ("" when unknown)
};

// The places of the user `uid`: /run/user/<uid> and the home folder from the
// password database (getpwuid_r, not $HOME).
LockPlace lockPlaceOf(uid_t uid);

class InstanceGuard {
 public:
  InstanceGuard() = default;
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  InstanceGuard(InstanceGuard&& other) noexcept;
  InstanceGuard& operator=(InstanceGuard&& other) noexcept;
  // Releases the guard.
  ~InstanceGuard();

  // Takes the guard for `executablePath` in the calling user's place.
  // Returns an empty optional only when another copy holds it (after a
  // second attempt 50 ms later). When no lock can be made, a missing lock is
  // not a running copy: the reason goes to stderr and the guard returned
  // holds nothing (guarded() is false), so the tool starts without it.
  static std::optional<InstanceGuard> acquire(const std::string& executablePath);
  // The same in `place`; the reason for a guard that holds nothing is put
  // in `problem` instead of stderr.
  static std::optional<InstanceGuard> acquire(const std::string& executablePath,
                                              const LockPlace& place, std::string& problem);

  // Whether a lock is held ("" lock file otherwise).
  [[nodiscard]] bool guarded() const { return fd_ >= 0; }
  [[nodiscard]] const std::string& lockFile() const { return lockFile_; }

  // Starts listening for the requests of refused copies (a held guard
  // only): the listening socket, non-blocking, owned by the guard; each
  // connection accepted on it is one request. -1 with `problem` set when it
  // cannot listen (the tool then runs on without it).
  int listenForShowRequests(std::string& problem);

 private:
  void release();

  int fd_ = -1;
  std::string lockFile_;
  int listenFd_ = -1;
};

// Asks the copy that holds the guard of `executablePath` in `place` to bring
// its window to the front. Does not wait for the window. Whether a running
// copy was reached.
bool askRunningCopyToShow(const std::string& executablePath, const LockPlace& place);

// Takes one request off the listening socket; whether there was one.
bool takeShowRequest(int listenFd);

// The full path of the running executable (/proc/self/exe), or "" if unknown.
std::string executablePath();

// The folder that holds the lock files in `place`: the runtime folder when
// it is a folder (not a link) owned by place.uid with mode 0700, else
// <home>/.cache/hidflash, created with mode 0700 and accepted only when it is
// a folder owned by place.uid that nobody else may enter. "" with `problem`
// set when neither will do.
std::string lockDirectory(const LockPlace& place, std::string& problem);

// The lock file's name for an executable path: a hash of the exact bytes of
// the path, so copies in different folders get different guards.
std::string lockFileName(const std::string& executablePath);

}  // namespace hidflash::lin
