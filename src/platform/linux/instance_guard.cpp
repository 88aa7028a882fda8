#include "platform/linux/instance_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

namespace hidflash::linux_ui {

InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), lockFile_(std::move(other.lockFile_)) {}

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    lockFile_ = std::move(other.lockFile_);
  }
  return *this;
}

InstanceGuard::~InstanceGuard() {
  // Closing the descriptor drops the lock. The file stays: removing it would
  // let a starting copy lock a fresh file while another still holds the old.
  if (fd_ >= 0) close(fd_);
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

std::string lockDirectory() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && runtime[0] == '/') {
    struct stat st {};
    if (stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) return runtime;
  }
  // No runtime directory (a plain su or ssh session): a private folder in
  // /tmp. Anybody can create names there, so it is used only when it is a
  // real directory of ours that nobody else can enter.
  std::string dir = "/tmp/hidflash-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 0077) != 0) {
    return {};
  }
  return dir;
}

std::string lockFileName(const std::string& executablePath) {
  const QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(executablePath),
                                                   QCryptographicHash::Sha256);
  return "hidflash-" + hash.toHex().toStdString() + ".lock";
}

std::optional<InstanceGuard> InstanceGuard::acquire(const std::string& executablePath) {
  const std::string dir = lockDirectory();
  if (dir.empty()) return std::nullopt;
  InstanceGuard guard;
  guard.lockFile_ = dir + "/" + lockFileName(executablePath);
  guard.fd_ = open(guard.lockFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (guard.fd_ < 0) return std::nullopt;
  // A copy that is just closing may still hold the lock: give it 50 ms.
  if (flock(guard.fd_, LOCK_EX | LOCK_NB) == 0) return guard;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (flock(guard.fd_, LOCK_EX | LOCK_NB) == 0) return guard;
  return std::nullopt;
}

}  // namespace hidflash::linux_ui
