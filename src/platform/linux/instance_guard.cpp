#include "platform/linux/instance_guard.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace hidflash::lin {

namespace {

std::string errnoText(int error) { return std::system_category().message(error); }

// Whether `dir` is a folder itself (not a link to one) that `uid` owns and
// nobody else may enter; `exact` asks for mode 0700 itself.
bool privateFolder(const std::string& dir, uid_t uid, bool exact, std::string& why) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    why = dir + ": " + errnoText(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = dir + " is not a folder";
    return false;
  }
  if (st.st_uid != uid) {
    why = dir + " belongs to user " + std::to_string(st.st_uid);
    return false;
  }
  const bool modeOk = exact ? (st.st_mode & 07777) == 0700 : (st.st_mode & 0077) == 0;
  if (!modeOk) {
    why = dir + " may be entered by other users";
    return false;
  }
  return true;
}

bool makeFolder(const std::string& dir, std::string& why) {
  if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
  why = "cannot create " + dir + ": " + errnoText(errno);
  return false;
}

// Opens the lock file, our own regular file. A file somebody else left
// there (a copy started as root with this user's folder, before the folder
// depended on the user alone) is replaced: the folder is the user's, so
// whatever lies in it is the user's to remove.
int openLockFile(const std::string& file, uid_t uid, std::string& why) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (attempt > 0 ? O_EXCL : 0);
    const int fd = open(file.c_str(), flags, 0600);
    const int error = errno;
    if (fd >= 0) {
      struct stat st {};
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid) return fd;
      close(fd);
    } else if (error != EACCES && error != EPERM && error != ELOOP && error != EEXIST) {
      why = "cannot create " + file + ": " + errnoText(error);
      return -1;
    }
    if (attempt == 0 && unlink(file.c_str()) != 0 && errno != ENOENT) {
      why = "cannot replace " + file + ", left by another user: " + errnoText(errno);
      return -1;
    }
  }
  why = "cannot create " + file + ": it keeps being replaced";
  return -1;
}

// The socket's name beside the lock file "<folder>/<name>.lock".
std::string socketFileOf(const std::string& lockFile) {
  return lockFile.substr(0, lockFile.size() - std::string_view(".lock").size()) + ".sock";
}

// A socket path may be longer than a socket address holds (108 bytes): it is
// then reached through the folder's descriptor in /proc/self/fd. `folderFd`
// is -1, or that descriptor, to be closed by the caller.
bool socketAddress(const std::string& path, sockaddr_un& address, int& folderFd) {
  address = {};
  address.sun_family = AF_UNIX;
  folderFd = -1;
  std::string reachable = path;
  if (path.size() >= sizeof address.sun_path) {
    const auto cut = path.rfind('/');
    folderFd = open(path.substr(0, cut).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return false;
    reachable = "/proc/self/fd/" + std::to_string(folderFd) + path.substr(cut);
    if (reachable.size() >= sizeof address.sun_path) return false;
  }
  reachable.copy(address.sun_path, reachable.size());
  return true;
}

void closeIfOpen(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace

InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      lockFile_(std::move(other.lockFile_)),
      listenFd_(std::exchange(other.listenFd_, -1)) {}

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    lockFile_ = std::move(other.lockFile_);
    listenFd_ = std::exchange(other.listenFd_, -1);
  }
  return *this;
}

InstanceGuard::~InstanceGuard() { release(); }

void InstanceGuard::release() {
  // The socket goes while the lock is still held, so it can never be the
  // socket of a copy that took the lock after this one.
  if (listenFd_ >= 0) {
    close(listenFd_);
    unlink(socketFileOf(lockFile_).c_str());
    listenFd_ = -1;
  }
  // Closing the descriptor drops the lock. The file stays: removing it would
  // let a starting copy lock a fresh file while another still holds the old.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int InstanceGuard::listenForShowRequests(std::string& problem) {
  if (listenFd_ >= 0) return listenFd_;
  if (fd_ < 0) {
    problem = "no guard held";
    return -1;
  }
  const std::string path = socketFileOf(lockFile_);
  // Only the lock's holder makes the socket: one left by a copy that
  // crashed is this copy's to replace.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    problem = "cannot replace " + path + ": " + errnoText(errno);
    return -1;
  }
  sockaddr_un address{};
  int folderFd = -1;
  const bool addressed = socketAddress(path, address, folderFd);
  const int fd = addressed ? socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) : -1;
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 8) != 0) {
    problem = "cannot listen on " + path + ": " + errnoText(errno);
    closeIfOpen(fd);
    closeIfOpen(folderFd);
    return -1;
  }
  closeIfOpen(folderFd);
  listenFd_ = fd;
  return fd;
}

bool askRunningCopyToShow(const std::string& executablePath, const LockPlace& place) {
  std::string problem;
  const std::string dir = lockDirectory(place, problem);
  if (dir.empty()) return false;
  const std::string path = socketFileOf(dir + "/" + lockFileName(executablePath));
  sockaddr_un address{};
  int folderFd = -1;
  bool reached = false;
  if (socketAddress(path, address, folderFd)) {
    // Non-blocking: a copy too busy to take the connection is not waited for.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    reached =
        fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    closeIfOpen(fd);
  }
  closeIfOpen(folderFd);
  return reached;
}

bool takeShowRequest(int listenFd) {
  const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string executablePath() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
    buffer.resize(buffer.size() * 2);  // possibly cut short: try a larger buffer
  }
}

LockPlace lockPlaceOf(uid_t uid) {
  LockPlace place;
  place.uid = uid;
  place.runtimeDir = "/run/user/" + std::to_string(uid);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found != nullptr && found->pw_dir != nullptr) place.home = found->pw_dir;
  return place;
}

std::string lockDirectory(const LockPlace& place, std::string& problem) {
  // The runtime folder systemd-logind makes for a logged-in user. When it is
  // missing (no session: su, ssh without logind, a service) or not the
  // user's own, the home folder does.
  std::string why;
  if (!place.runtimeDir.empty() && privateFolder(place.runtimeDir, place.uid, true, why)) {
    return place.runtimeDir;
  }
  if (place.home.empty() || place.home.front() != '/') {
    problem = "user " + std::to_string(place.uid) + " has no home folder";
    return {};
  }
  const std::string cache = place.home + "/.cache";
  const std::string dir = cache + "/hidflash";
  if (!makeFolder(cache, problem) || !makeFolder(dir, problem)) return {};
  if (!privateFolder(dir, place.uid, false, problem)) return {};
  return dir;
}

std::string lockFileName(const std::string& executablePath) {
  const QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(executablePath),
                                                   QCryptographicHash::Sha256);
  return "hidflash-" + hash.toHex().toStdString() + ".lock";
}

std::optional<InstanceGuard> InstanceGuard::acquire(const std::string& executablePath,
                                                    const LockPlace& place, std::string& problem) {
  problem.clear();
  InstanceGuard guard;
  const std::string dir = lockDirectory(place, problem);
  if (dir.empty()) return guard;
  const std::string file = dir + "/" + lockFileName(executablePath);
  const int fd = openLockFile(file, place.uid, problem);
  if (fd < 0) return guard;
  // A copy that is just closing may still hold the lock: give it 50 ms.
  int taken = flock(fd, LOCK_EX | LOCK_NB);
  if (taken != 0 && errno == EWOULDBLOCK) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    taken = flock(fd, LOCK_EX | LOCK_NB);
  }
  if (taken != 0) {
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;  // another copy runs
    problem = "cannot lock " + file + ": " + errnoText(error);
    return guard;
  }
  guard.fd_ = fd;
  guard.lockFile_ = file;
  return guard;
}

std::optional<InstanceGuard> InstanceGuard::acquire(const std::string& executablePath) {
  std::string problem;
  auto guard = acquire(executablePath, lockPlaceOf(getuid()), problem);
  if (!problem.empty()) {
    std::fprintf(stderr, "hidflash: %s; starting without the single-instance guard\n",
                 problem.c_str());
  }
  return guard;
}

}  // namespace hidflash::lin
